// The file identity unit on Windows: the system's final path of an open
// handle, which follows symbolic links, junctions and mount points.
#include <windows.h>
#include <io.h>

#include "platform/encoding.h"
#include "platform/file_identity.h"

namespace narv::platform {

namespace {

std::optional<std::string> finalPath(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      // "\\?\C:\dir" for a drive, "\\?\UNC\server\share" for a network path.
      if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        buf = L"\\\\" + buf.substr(8);
      } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
        buf = buf.substr(4);
      }
      return wideToUtf8(buf);
    }
    buf.resize(n);
  }
  return std::nullopt;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::optional<std::string> resolvedPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // No access rights asked: only the name is wanted. Backup semantics let a
  // directory be opened.
  HANDLE h = CreateFileW(utf8ToWide(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto out = finalPath(h);
  CloseHandle(h);
  return out;
}

std::optional<std::string> resolvedOpenFile(int fd, const std::string& path) {
  if (fd < 0) return resolvedPath(path);
  intptr_t os = _get_osfhandle(fd);
  if (os == -1) return std::nullopt;
  return finalPath(reinterpret_cast<HANDLE>(os));
}

std::optional<std::string> resolvedOpenFile(const File& file, const std::string& path) {
  if (!file.isOpen()) return resolvedPath(path);
  return finalPath(reinterpret_cast<HANDLE>(file.nativeHandle()));
}

bool isLink(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || ec) return true;
  // Junctions and other reparse points redirect an open as links do.
  DWORD attrs = GetFileAttributesW(entry.path().c_str());
  return attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isWithin(const std::string& resolved, const std::string& root) {
  if (root.empty() || resolved.size() < root.size()) return false;
  // File names on Windows compare without regard to case.
  std::wstring head = utf8ToWide(std::string_view(resolved).substr(0, root.size()));
  std::wstring wroot = utf8ToWide(root);
  if (CompareStringOrdinal(head.c_str(), static_cast<int>(head.size()), wroot.c_str(),
                           static_cast<int>(wroot.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  if (resolved.size() == root.size()) return true;
  return isSep(root.back()) || isSep(resolved[root.size()]);
}

}  // namespace narv::platform
