// File helpers with fixed creation modes, durable replacement and the
// system's error messages ("open <path>: no such file or directory"), on top
// of the platform's file unit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Writes `data` to a new file at `path` (exactly `mode`) and flushes it to
// disk before returning. Whatever had that name before, a file or a link, is
// removed first and never written through; for staging files that a later
// rename moves into place.
Result<void> writeFileSynced(const std::string& path, std::string_view data, unsigned mode);

// Renames `from` over `to` and flushes the directory of `to`.
Result<void> renameDurable(const std::string& from, const std::string& to);

// Durable replacement: writes `data` to a new temporary file named `tmpPath`
// followed by a unique suffix (so in the same directory as `path`; see
// isTemporaryName), flushes it to disk, renames it over `path` and flushes
// the directory. Readers see the old file or the new one, never a mixture;
// a link or a second writer at the temporary name is never written through.
// On failure the temporary file is removed and `path` is untouched.
Result<void> replaceFile(const std::string& path, const std::string& tmpPath, std::string_view data,
                         unsigned mode);

// Whether a file name (no directory) is that of a temporary file of
// replaceFile: "<name>.tmp-" and 16 lower-case hexadecimal digits.
bool isTemporaryName(std::string_view name);

// Removes from `dir` the temporary files of replaceFile that an interrupted
// process left behind, and the files named in `alsoNames`. Links are removed
// as links. Returns the names removed; a directory that does not exist has
// none.
Result<std::vector<std::string>> removeLeftoverTemporaries(
    const std::string& dir, const std::vector<std::string>& alsoNames = {});

// Tests only: called by replaceFile once the temporary file is written and
// flushed, just before the rename, with the target path. An error it returns
// fails the replacement as a failed rename would; it may also wait, to stand
// for a slow disk. An empty function removes the hook.
void setReplaceHookForTesting(std::function<Result<void>(const std::string& path)> hook);

// Joins two path elements with the platform's separator and cleans the result
// ("." and ".." resolved lexically, no trailing separator). An empty first
// element yields the cleaned second one.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace narv
