// The standard logger: one line on standard error, prefixed with the local
// date and time ("2024/05/01 10:20:30 message").
#pragma once

#include <string_view>

namespace narv {

void logLine(std::string_view message);
// Logs the message and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace narv
