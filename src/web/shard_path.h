// Where a "/shards/" URL path leads on disk. Paths are cleaned with Windows
// rules on every platform, so that a request is refused or allowed the same
// way wherever the node runs; the result is the file's path in the
// platform's form below <dataDir>/shards, never outside it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace narv::web {

// Lexical cleaning with Windows rules, whatever the platform: "/" and "\"
// both separate and come out as "\"; runs of separators become one; "."
// elements go; ".." removes the element before it, stays at the start of a
// relative path and goes at the start of a rooted one; no trailing separator;
// "." for an empty result. A leading volume name (drive letter and colon, or
// a UNC prefix "\\server\share") stays as it is.
std::string windowsClean(std::string_view path);

// Length of the volume name that `path` starts with under Windows rules
// ("C:", "\\server\share", "\\?\C:"), 0 for none.
std::size_t windowsVolumeNameLength(std::string_view path);

// Whether a cleaned shard path is refused outright: exactly ".", starting
// with ".." (also "..data"), or holding a ":" anywhere.
bool isRefusedShardPath(std::string_view cleaned);

// The file that the URL path `urlPath` ("/shards/...") names below
// <dataDir>/shards (just "shards/..." from the working directory for an
// empty dataDir), or nullopt when the path is refused. `deviceName`, when
// given, is set to whether the cleaned path below the shard directory has an
// element that names a device on Windows ("CON", "nul.txt").
std::optional<std::string> shardFilePath(std::string_view dataDir, std::string_view urlPath,
                                         bool* deviceName = nullptr);

// Whether a URL path has a ".." element, splitting at both "/" and "\".
bool containsDotDot(std::string_view urlPath);

// Whether a path is already clean and uses "/" only: no empty, "." or ".."
// elements, no trailing "/" (but "/" itself), and - unless `rootAllowed` -
// not rooted and not empty. Always false where "/" is not the platform's
// separator.
bool isPlainPath(std::string_view p, bool rootAllowed);

}  // namespace narv::web
