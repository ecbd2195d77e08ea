// The process unit on Windows. Programs are started by full path, found
// without looking in the current directory, with no console window.
#include <windows.h>

#include <thread>

#include "platform/encoding.h"
#include "platform/process.h"
#include "platform/system.h"

namespace narv::platform {

namespace {

std::wstring systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buf, n);
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `program` (with ".exe" added) in the directories of PATH, then in
// `extraDirs`; never the current directory.
std::wstring findProgram(const std::string& program, const std::vector<std::string>& extraDirs) {
  std::wstring name = utf8ToWide(program);
  if (name.size() < 4 || _wcsicmp(name.c_str() + name.size() - 4, L".exe") != 0) name += L".exe";
  std::vector<std::string> dirs;
  std::string path = environmentVariable("PATH");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    // Only absolute entries: "." or a relative entry would mean the current
    // directory.
    if (dir.size() >= 3 && ((dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                            (dir[0] == '\\' && dir[1] == '\\'))) {
      dirs.push_back(dir);
    }
    start = end + 1;
  }
  dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
  for (const auto& dir : dirs) {
    std::wstring candidate = utf8ToWide(dir);
    if (!candidate.empty() && candidate.back() != L'\\' && candidate.back() != L'/')
      candidate += L'\\';
    candidate += name;
    if (isFile(candidate)) return candidate;
  }
  return std::wstring();
}

// One argument quoted as CommandLineToArgvW reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

}  // namespace

void openInBrowser(const std::string& url) {
  std::wstring exe = systemDirectory() + L"\\rundll32.exe";
  std::wstring cmd;
  appendQuoted(cmd, exe);
  cmd += L" url.dll,FileProtocolHandler ";
  cmd += utf8ToWide(url);
  // The launcher gets no standard handles of ours: a console child is
  // otherwise handed the parent's, and a browser started from it (or Wine's
  // host launcher) would keep our output pipes open long after we exit.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = nullptr;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

std::optional<std::string> runAndCapture(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& extraDirs,
                                         std::chrono::milliseconds limit) {
  std::wstring exe = findProgram(program, extraDirs);
  if (exe.empty()) return std::nullopt;
  std::wstring cmd;
  appendQuoted(cmd, exe);
  for (const auto& a : args) appendQuoted(cmd, utf8ToWide(a));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return std::nullopt;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);

  // Only the three standard handles are handed to the child.
  HANDLE handles[2] = {writeEnd, nul};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrStore(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                             (nul != INVALID_HANDLE_VALUE ? 2 : 1) * sizeof(HANDLE),
                                             nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
  if (haveAttrs) si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                nullptr, nullptr, &si.StartupInfo, &pi);
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    return std::nullopt;
  }
  CloseHandle(pi.hThread);

  // The pipe is read on its own thread; the wait below bounds the run.
  std::string out;
  std::thread reader([&out, readEnd] {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
      if (out.size() < (1u << 20)) out.append(buf, got);
    }
  });
  DWORD waited = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count()));
  bool ok = waited == WAIT_OBJECT_0;
  if (!ok) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  // The child held the only other write end (the handle list keeps it from
  // anything else), so its end closes the pipe and the reader returns.
  reader.join();
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(readEnd);
  if (!ok || code != 0) return std::nullopt;
  return out;
}

}  // namespace narv::platform
