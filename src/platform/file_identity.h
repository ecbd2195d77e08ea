// Where a file really is: the location the file system resolves a path or an
// open file to, with every symbolic link (and, where the system has them,
// junctions and other redirecting entries) followed. Used to keep a served
// tree from reaching outside itself through links planted inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file.h"

namespace narv::platform {

// The absolute, link-free path of the existing file or directory `path`;
// nullopt when it does not exist or cannot be resolved.
std::optional<std::string> resolvedPath(const std::string& path);

// The absolute, link-free location of the file open as `fd`, which was
// opened by the name `path`. It describes the open file itself, so a name
// swapped for a link after the open cannot mislead it; nullopt when the
// system cannot tell. An `fd` below 0 (a directory the platform looked at
// without opening it) is resolved by its name.
std::optional<std::string> resolvedOpenFile(int fd, const std::string& path);
// The same for a File of this layer; a File that is not open is resolved by
// `path`.
std::optional<std::string> resolvedOpenFile(const File& file, const std::string& path);

// Whether a directory entry is itself a link that opening it would follow
// (a symbolic link; on Windows also a junction or other reparse point).
bool isLink(const std::filesystem::directory_entry& entry);

// Whether the resolved location `resolved` is `root` or lies below it. Both
// are absolute paths as resolvedPath gives them.
bool isWithin(const std::string& resolved, const std::string& root);

}  // namespace narv::platform
