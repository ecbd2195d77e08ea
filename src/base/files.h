// File helpers with fixed creation modes, durable replacement and the
// system's error messages ("open <path>: no such file or directory").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace narv {

// Lower-case text of an errno value, e.g. "permission denied".
std::string errnoText(int err);
// "<op> <path>: <errno text>".
Error pathError(std::string_view op, const std::string& path, int err);

// Reads a whole file. Files larger than `limit` bytes are refused.
Result<std::string> readFile(const std::string& path, std::uint64_t limit = 64ull << 20);

// Like readFile, but a file that does not exist gives an empty optional.
Result<std::optional<std::string>> readFileIfExists(const std::string& path,
                                                    std::uint64_t limit = 64ull << 20);

// Creates `path` and any missing parents with `mode`; directories that exist
// are left as they are.
Result<void> makeDirs(const std::string& path, unsigned mode);

// Creates or truncates `path` and writes `data`; the file ends with exactly
// `mode`, whatever the umask or an earlier mode was.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode);

// Writes `data` to `path` (created or truncated, exactly `mode`) and flushes
// it to disk before returning.
Result<void> writeFileSynced(const std::string& path, std::string_view data, unsigned mode);

// Renames `from` over `to` and flushes the directory of `to`.
Result<void> renameDurable(const std::string& from, const std::string& to);

// Durable replacement: writes `data` to `tmpPath` (same directory), flushes it
// to disk, renames it over `path` and flushes the directory. Readers see the
// old file or the new one, never a mixture. On failure the temporary file is
// removed and `path` is untouched.
Result<void> replaceFile(const std::string& path, const std::string& tmpPath,
                         std::string_view data, unsigned mode);

// Joins two path elements with the platform's separator and cleans the result
// ("." and ".." resolved lexically, no trailing separator). An empty first
// element yields the cleaned second one.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace narv
