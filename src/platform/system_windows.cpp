// The system unit on Windows.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>

#include "platform/encoding.h"
#include "platform/system.h"

namespace narv::platform {

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

Result<void> disableCoreDumps() {
  // No crash dialog, no "insert a disk" box: a crash ends the process at
  // once. Windows Error Reporting may still keep a dump where a machine's
  // policy asks for one (LocalDumps); that is the administrator's choice.
  SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  return {};
}

namespace {

// What the default handler's ExitProcess would do instead - run the C and
// C++ exit handlers while other threads sit anywhere, holding locks - can
// hang a closing program until Windows kills it. The process ends here as
// a signal ends it on POSIX.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // STATUS_CONTROL_C_EXIT, the status Windows gives a program that
      // Ctrl+C ended.
      constexpr UINT kControlCExit = 0xC000013Au;
      TerminateProcess(GetCurrentProcess(), kControlCExit);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void prepareProcess() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(wideToUtf8(wargv[i]));
  LocalFree(wargv);
  return out;
}

bool stderrIsTerminal() {
  DWORD mode = 0;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

std::string environmentVariable(const char* name) {
  std::wstring wname = utf8ToWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::string();
    if (n < value.size()) {
      value.resize(n);
      return wideToUtf8(value);
    }
    value.resize(n);
  }
}

std::string userHomeDirectory() {
  std::string home = environmentVariable("USERPROFILE");
  if (!home.empty()) return home;
  PWSTR path = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path) == S_OK && path != nullptr) {
    home = wideToUtf8(path);
  }
  CoTaskMemFree(path);
  return home;
}

std::int64_t processorCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    // One processor group (up to 64): the affinity mask counts them.
    return static_cast<std::int64_t>(__builtin_popcountll(process));
  }
  return static_cast<std::int64_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

bool useNativeCertificateStore() { return true; }

}  // namespace narv::platform
