// Starting other programs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace narv::platform {

// Opens `url` in the user's default browser without waiting; failures are
// ignored. The launcher is found by its full system path on Windows (never
// the current directory) and on PATH elsewhere; its output is discarded.
void openInBrowser(const std::string& url);

// Runs `program` with `args` and returns its standard output, or nothing
// when it cannot start, fails or runs past `limit` (it is then killed). The
// program is looked up on PATH only (never in the current directory on
// Windows), then in `extraDirs`. Its standard error is discarded, it gets no
// console window, and at most 1 MiB of output is kept.
std::optional<std::string> runAndCapture(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& extraDirs,
                                         std::chrono::milliseconds limit);

}  // namespace narv::platform
