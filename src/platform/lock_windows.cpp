// The lock unit on Windows: LockFileEx on the lock file. The lock belongs to
// the handle and ends when the handle closes or the process ends.
#include <windows.h>

#include "platform/encoding.h"
#include "platform/file.h"
#include "platform/lock.h"

namespace narv::platform {

void FileLock::release() {
  if (handle_ == kNone) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

Result<std::optional<FileLock>> FileLock::tryAcquire(const std::string& path) {
  // Opened with read, write and delete sharing: the exclusion comes from the
  // byte-range lock, not from the sharing mode, so that a second companion
  // gets "locked" rather than a sharing error it could not tell apart.
  HANDLE h =
      CreateFileW(utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, lastError());
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
    return pathError("lock", path, static_cast<int>(err));
  }
  return std::optional<FileLock>(std::move(lock));
}

}  // namespace narv::platform
