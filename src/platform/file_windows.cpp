// The file unit on Windows. Paths arrive as UTF-8 and reach the system as
// UTF-16. Files are opened with read, write and delete sharing, so a file
// that is being read or served can still be replaced or removed.
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <thread>
#include <vector>

#include "platform/encoding.h"
#include "platform/file.h"

namespace narv::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t fromHandle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// The current user's security identifier as text ("S-1-5-21-..."); empty
// when it cannot be read.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  std::wstring out;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  LPWSTR text = nullptr;
  if (size != 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

// The access list a file or directory gets when its mode gives group and
// other users nothing: full access for the user running the program and for
// SYSTEM, nothing inherited from the parent. Modes with group or other bits
// keep the inherited list, which on a user's own folders already means the
// user.
class OwnerOnly {
 public:
  explicit OwnerOnly(unsigned mode) {
    if ((mode & 077) != 0) return;
    static const std::wstring sddl = [] {
      std::wstring sid = currentUserSid();
      return sid.empty() ? std::wstring() : L"D:P(A;;FA;;;" + sid + L")(A;;FA;;;SY)";
    }();
    if (!sddl.empty() && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      sa_.nLength = sizeof sa_;
      sa_.lpSecurityDescriptor = sd_;
      sa_.bInheritHandle = FALSE;
    }
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return sd_ != nullptr ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

HANDLE openNew(const std::string& path, unsigned mode) {
  OwnerOnly security(mode);
  // CREATE_NEW fails on any existing name; with FILE_FLAG_OPEN_REPARSE_POINT
  // a planted link or junction is never followed.
  return CreateFileW(utf8ToWide(path).c_str(), GENERIC_WRITE, kShareAll, security.get(), CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Lower-case texts for the codes the program meets, the same words as the
// POSIX texts where the meaning is the same.
const char* knownText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "success";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return "permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return "device or resource busy";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return "invalid argument";
    case ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    case ERROR_NOT_SAME_DEVICE:
      return "invalid cross-device link";
    case ERROR_WRITE_PROTECT:
      return "read-only file system";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "cannot allocate memory";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "too many open files";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "too many levels of symbolic links";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return "broken pipe";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return "input/output error";
    case ERROR_OPERATION_ABORTED:
      return "operation canceled";
    // Winsock's codes, with the words of their POSIX counterparts.
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAEACCES:
      return "permission denied";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAEAFNOSUPPORT:
      return "address family not supported by protocol";
    case WSAEMFILE:
      return "too many open files";
    case WSAENOBUFS:
      return "no buffer space available";
    default:
      return nullptr;
  }
}

}  // namespace

int lastError() { return static_cast<int>(GetLastError()); }

std::string errorText(int code) {
  DWORD c = static_cast<DWORD>(code);
  if (const char* known = knownText(c)) return known;
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, c, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  if (n == 0) {
    n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, c, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  // One line, no closing full stop, first letter lower-case, as on POSIX.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  std::replace(text.begin(), text.end(), L'\r', L' ');
  std::replace(text.begin(), text.end(), L'\n', L' ');
  if (text.empty()) return "system error " + std::to_string(c);
  text[0] = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(text[0])));
  return wideToUtf8(text);
}

File::~File() {
  if (isOpen()) CloseHandle(handleOf(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNone;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (isOpen()) CloseHandle(handleOf(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNone;
  }
  return *this;
}

Result<std::optional<File>> File::openReadIfExists(const std::string& path) {
  HANDLE h = CreateFileW(utf8ToWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<File>();
    return pathError("open", path, static_cast<int>(err));
  }
  return std::optional<File>(File(fromHandle(h), path));
}

Result<File> File::openRead(const std::string& path) {
  HANDLE h = CreateFileW(utf8ToWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, lastError());
  return File(fromHandle(h), path);
}

Result<File> File::createNew(const std::string& path, unsigned mode, bool* exists) {
  HANDLE h = openNew(path, mode);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (exists != nullptr) *exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return pathError("open", path, static_cast<int>(err));
  }
  return File(fromHandle(h), path);
}

Result<File> File::createOrTruncate(const std::string& path, unsigned mode) {
  OwnerOnly security(mode);
  // An existing file keeps its access list; only a new one gets `security`.
  HANDLE h = CreateFileW(utf8ToWide(path).c_str(), GENERIC_WRITE, kShareAll, security.get(),
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, lastError());
  return File(fromHandle(h), path);
}

Result<File> File::createUnique(const std::string& prefix, unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    std::string path = prefix + uniqueSuffix();
    HANDLE h = openNew(path, mode);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && attempt < 7) continue;
      return pathError("open", path, static_cast<int>(err));
    }
    return File(fromHandle(h), path);
  }
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(handleOf(handle_), buf, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return pathError("read", path_, static_cast<int>(err));
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::readAt(char* buf, std::size_t n, std::uint64_t offset) const {
  HANDLE h = handleOf(handle_);
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  DWORD got = 0;
  // A read at an offset through a handle opened for ordinary (synchronous)
  // reads moves the handle's file pointer to the end of what it read; read()
  // must go on where it stood, so the pointer is put back afterwards.
  const LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  const bool havePosition = SetFilePointerEx(h, zero, &position, FILE_CURRENT) != 0;
  struct Restore {
    HANDLE h;
    bool active;
    LARGE_INTEGER position;
    ~Restore() {
      if (active) SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
    }
  } restore{h, havePosition, position};
  // With an offset in `ov` the read starts there. A file of openForServing
  // is open for overlapped reads: the read may then go on after ReadFile
  // returns, and GetOverlappedResult waits for it.
  if (!ReadFile(h, buf, want, &got, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING && GetOverlappedResult(h, &ov, &got, TRUE)) {
      return static_cast<std::size_t>(got);
    }
    if (err == ERROR_IO_PENDING) err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return pathError("read", path_, static_cast<int>(err));
  }
  return static_cast<std::size_t>(got);
}

namespace {

// Seconds since 1970 of a file time (100 ns steps since 1601).
std::int64_t unixSeconds(const FILETIME& ft) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
}

Result<FileInfo> infoOf(HANDLE h, const std::string& path) {
  FileInfo info;
  if (GetFileType(h) != FILE_TYPE_DISK) return info;  // a console, pipe or device
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(h, &bh)) return pathError("stat", path, lastError());
  info.kind = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileInfo::Kind::Directory
                                                                    : FileInfo::Kind::Regular;
  if (info.kind == FileInfo::Kind::Regular) {
    info.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  }
  if (bh.ftLastWriteTime.dwLowDateTime != 0 || bh.ftLastWriteTime.dwHighDateTime != 0) {
    std::int64_t secs = unixSeconds(bh.ftLastWriteTime);
    if (secs != 0) info.modified = secs;
  }
  return info;
}

}  // namespace

Result<FileInfo> File::info() const { return infoOf(handleOf(handle_), path_); }

ServedFile openForServing(const std::string& path) {
  ServedFile f;
  auto fail = [&f](DWORD err) {
    switch (err) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_DIRECTORY:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
        f.failure = ServedFile::Failure::NotFound;
        break;
      case ERROR_ACCESS_DENIED:
        f.failure = ServedFile::Failure::Denied;
        break;
      default:
        f.failure = ServedFile::Failure::Other;
    }
    f.file = File();
  };
  if (path.find('\0') != std::string::npos) {
    fail(ERROR_INVALID_PARAMETER);
    return f;
  }
  // Backup semantics let a directory be opened (for its listing); overlapped
  // reads let sendPieces read without holding a network thread.
  HANDLE h = CreateFileW(utf8ToWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED |
                             FILE_FLAG_SEQUENTIAL_SCAN,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail(GetLastError());
    return f;
  }
  f.file = File(fromHandle(h), path);
  auto info = infoOf(h, path);
  if (!info) {
    fail(GetLastError());
    return f;
  }
  f.info = *info;
  return f;
}

Result<void> File::writeAll(std::string_view data) {
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(handleOf(handle_), data.data(), want, &wrote, nullptr)) {
      return pathError("write", path_, lastError());
    }
    data.remove_prefix(wrote);
  }
  return {};
}

Result<void> File::sync() {
  if (!FlushFileBuffers(handleOf(handle_))) return pathError("sync", path_, lastError());
  return {};
}

Result<void> File::close() {
  if (!isOpen()) return {};
  HANDLE h = handleOf(handle_);
  handle_ = kNone;
  if (!CloseHandle(h)) return pathError("close", path_, lastError());
  return {};
}

namespace {

// FILE_RENAME_INFO as Windows 10 1607 and later take it for FileRenameInfoEx:
// flags in place of the ReplaceIfExists byte. Spelled out here because the
// MinGW headers give the flags field and the class only when the program is
// built for that Windows version, and the program starts on older ones.
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

// Whether the system and file systems seen so far take FileRenameInfoEx;
// cleared at the first refusal so later renames go straight to MoveFileExW.
std::atomic<bool> renameByHandleWorks{true};

// The error codes by which a system without POSIX-semantics renames (older
// Windows, FAT and network file systems, Wine) refuses the class or flag.
bool renameByHandleUnsupported(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
         err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_LEVEL ||
         err == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames the file `from` to the full path `to` through a handle, with POSIX
// semantics: the name changes at once even while other processes hold the
// replaced file open (with delete sharing, as every open here does); their
// handles keep reading the replaced bytes until they close. The file's data
// is flushed first, so the new name never points at bytes still in a cache.
// Returns ERROR_SUCCESS or the error code.
DWORD renameByHandle(const std::wstring& from, const std::wstring& to) {
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  bool canFlush = h != INVALID_HANDLE_VALUE;
  if (!canFlush && GetLastError() == ERROR_ACCESS_DENIED) {
    // A file this user may not write (its access list says so) is still
    // renamed; the writer flushed it when it closed it.
    h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD err = ERROR_SUCCESS;
  if (canFlush && !FlushFileBuffers(h)) err = GetLastError();
  if (err == ERROR_SUCCESS) {
    const std::size_t nameBytes = to.size() * sizeof(WCHAR);
    std::vector<char> buf(offsetof(RenameInfoEx, fileName) + nameBytes + sizeof(WCHAR), 0);
    auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
    info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    info->rootDirectory = nullptr;
    info->fileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->fileName, to.data(), nameBytes);
    if (!SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) {
      err = GetLastError();
    }
  }
  CloseHandle(h);
  return err;
}

}  // namespace

Result<void> renameReplacing(const std::string& from, const std::string& to) {
  std::wstring wfrom = utf8ToWide(from), wto = utf8ToWide(to);
  // The rename by handle takes a full path.
  if (DWORD n = GetFullPathNameW(wto.c_str(), 0, nullptr, nullptr); n != 0) {
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wto.c_str(), n, full.data(), nullptr);
    if (n != 0 && n < full.size()) {
      full.resize(n);
      wto = std::move(full);
    }
  }
  // A reader or scanner (an antivirus, an indexer) that opened the target
  // without delete sharing makes the replace fail for a moment; it is tried
  // again for about a second before the failure counts. Where renames by
  // handle are refused, MoveFileExW replaces the file - but not while any
  // process holds it open, delete sharing or not.
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (renameByHandleWorks.load(std::memory_order_relaxed)) {
      err = renameByHandle(wfrom, wto);
      if (err == ERROR_SUCCESS) return {};
      if (renameByHandleUnsupported(err)) renameByHandleWorks.store(false);
    }
    if (!renameByHandleWorks.load(std::memory_order_relaxed)) {
      if (MoveFileExW(wfrom.c_str(), wto.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return {};
      }
      err = GetLastError();
    }
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED &&
        err != ERROR_LOCK_VIOLATION) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("rename " + from + " " + to + ": " + errorText(static_cast<int>(err)));
}

Result<void> syncDirectory(const std::string&) {
  // Windows has no flush of a directory's entries: NTFS journals them, and
  // renames are made with MOVEFILE_WRITE_THROUGH.
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (!DeleteFileW(utf8ToWide(path).c_str())) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return pathError("remove", path, static_cast<int>(err));
  }
  return {};
}

Result<bool> makeDirectory(const std::string& path, unsigned mode) {
  std::wstring wpath = utf8ToWide(path);
  OwnerOnly security(mode);
  if (!CreateDirectoryW(wpath.c_str(), security.get())) {
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      DWORD attrs = GetFileAttributesW(wpath.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
      err = ERROR_DIRECTORY;
    }
    return pathError("mkdir", path, static_cast<int>(err));
  }
  return true;
}

namespace {

// Whether the list of `sd` gives access to `user` and SYSTEM only: every
// entry that allows anything names one of them (entries that deny are no
// access). Whether the list is protected does not matter here - inherited
// entries are in the list too - and Wine, which keeps no list of its own on
// a file system without extended attributes, reports one made from the
// POSIX mode bits, never protected.
bool isOwnerOnly(PSECURITY_DESCRIPTOR sd, PSID user) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return false;  // no list at all: everyone has access
  }
  PSID system = nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    return false;
  }
  bool ok = true;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ok = false;
      break;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    ok = allowed->Mask == 0 || EqualSid(sid, user) || EqualSid(sid, system);
  }
  FreeSid(system);
  return ok;
}

}  // namespace

Result<bool> restrictToOwner(const std::string& path) {
  // As on POSIX, only a directory that belongs to the user running the
  // program changes: replacing the list of someone else's directory could
  // lock its owner out. It gets the list new owner-only directories get (the
  // user and SYSTEM, full access, nothing inherited from the parent), here
  // inheritable, so that the files already inside, which inherited the old
  // list, keep access for the user rather than being left with none.
  std::wstring wpath = utf8ToWide(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("stat", path, lastError());
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &current);
  if (rc != ERROR_SUCCESS) return pathError("stat", path, static_cast<int>(rc));
  const std::wstring user = currentUserSid();
  PSID userSid = nullptr;
  bool mine = !user.empty() && ConvertStringSidToSidW(user.c_str(), &userSid) && owner != nullptr &&
              EqualSid(owner, userSid);
  bool already = mine && isOwnerOnly(current, userSid);
  if (userSid != nullptr) LocalFree(userSid);
  LocalFree(current);
  if (!mine || already) return false;

  const std::wstring wanted = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wanted.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return pathError("chmod", path, lastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return pathError("chmod", path, static_cast<int>(rc));
  return true;
}

}  // namespace narv::platform
