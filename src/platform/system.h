// Process-wide settings of the operating system.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "result/result.h"

namespace narv::platform {

// `t` broken down in the local time zone (as the C library resolves it, TZ
// included); thread-safe on every platform.
std::tm localTime(std::time_t t);

// Keeps the process's memory (keys, passwords, the recovery phrase) out of
// crash dumps: no core file is written and, where the system has the notion,
// the process is marked not dumpable.
Result<void> disableCoreDumps();

// Sets up the process's standard streams before anything is printed: on
// Windows the console takes UTF-8 and standard output and error are binary,
// so a line ends in "\n" alone; on POSIX a closed pipe gives an error
// rather than a signal.
//
// It also settles how the user stops the program: Ctrl+C, Ctrl+Break and
// closing the console window end the process at once on Windows, as SIGINT
// and SIGTERM do on POSIX by their default action. Nothing is torn down on
// the way out: every file the program writes reaches its final name only by
// a rename after it is complete (a download in flight leaves its ".partial",
// a write in flight its temporary), and the system releases the home lock
// with the process.
void prepareProcess();

// The program's arguments, without the program name, as UTF-8. On Windows
// they are read from the wide command line, since `argv` holds them in the
// ANSI code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The value of the environment variable `name` as UTF-8; empty when it is
// not set.
std::string environmentVariable(const char* name);

// The user's home directory (HOME on POSIX; the profile folder on
// Windows); empty when unknown.
std::string userHomeDirectory();

// Whether standard error is a terminal (a console on Windows).
bool stderrIsTerminal();

// The number of processors this process may run on (its affinity).
std::int64_t processorCount();

// Whether HTTPS should trust the system's certificate store through
// libcurl's native CA option (Windows) rather than OpenSSL's own files.
bool useNativeCertificateStore();

}  // namespace narv::platform
