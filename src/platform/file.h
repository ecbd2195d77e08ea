// Files through the operating system, with the guarantees the program's data
// needs: files created new (never through a link that someone planted), whole
// writes, flushes to disk, replacing renames, directory flushes, owner-only
// protection, and one mapping from the system's error codes to message text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "result/result.h"

namespace narv::platform {

// The calling thread's last system error code (errno on POSIX).
int lastError();
// Lower-case text of a system error code, e.g. "no such file or directory".
std::string errorText(int code);
// "<op> <path>: <error text>".
Error pathError(std::string_view op, const std::string& path, int code);
// The text of an error from the standard library (std::filesystem): a
// system code through errorText, an errno value with the words errorText
// gives it on POSIX.
std::string errorText(const std::error_code& ec);
Error pathError(std::string_view op, const std::string& path, const std::error_code& ec);

// What the system says of an open file.
struct FileInfo {
  enum class Kind { Regular, Directory, Other };  // Other: a device, pipe or socket
  Kind kind = Kind::Other;
  std::uint64_t size = 0;                // of a regular file; 0 for the other kinds
  std::optional<std::int64_t> modified;  // seconds since 1970; none for a zero time
};

struct ServedFile;

// An open file; closed when the object goes away.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading. A name that does not exist gives an
  // empty optional rather than an error.
  static Result<std::optional<File>> openReadIfExists(const std::string& path);
  // Opens an existing file for reading from start to end (the system is
  // told so, for its read-ahead).
  static Result<File> openRead(const std::string& path);
  // Creates `path` as a new file for writing, with exactly `mode` whatever
  // the umask. Fails when anything already has that name, a link included:
  // nothing is ever written through a link; then `*exists` (when given) is
  // set, so that the caller can pick another name.
  static Result<File> createNew(const std::string& path, unsigned mode, bool* exists = nullptr);
  // Creates `path` or truncates the file it names, for writing; the file ends
  // with exactly `mode`.
  static Result<File> createOrTruncate(const std::string& path, unsigned mode);
  // Creates a new file (as createNew) named `prefix` followed by "-" and 16
  // random lower-case hexadecimal digits. `prefix` holds the directory, so
  // the file lands beside the one it will replace.
  static Result<File> createUnique(const std::string& prefix, unsigned mode);

  bool isOpen() const { return handle_ != kNone; }
  const std::string& path() const { return path_; }
  // The file descriptor (POSIX) or HANDLE (Windows), for the platform's
  // own units.
  std::intptr_t nativeHandle() const { return handle_; }

  // Reads up to `n` bytes; 0 at the end of the file.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Reads until `n` bytes are in `buf` or the file ends; the count read.
  Result<std::size_t> readFull(char* buf, std::size_t n);
  // Reads up to `n` bytes from `offset` on, leaving the file position alone;
  // 0 at the end of the file. Safe from several threads at once. On a file
  // of openForServing, only before sendPieces has sent from it.
  Result<std::size_t> readAt(char* buf, std::size_t n, std::uint64_t offset) const;
  // readAt until `n` bytes are in `buf` or the file ends; the count read.
  Result<std::size_t> readFullAt(char* buf, std::size_t n, std::uint64_t offset) const;
  // Kind, size and modification time of the open file.
  Result<FileInfo> info() const;
  // Writes all of `data`.
  Result<void> writeAll(std::string_view data);
  // Flushes the file's data to the disk.
  Result<void> sync();
  // Closes the file and reports a failure of the close itself.
  Result<void> close();

 private:
  static constexpr std::intptr_t kNone = -1;
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  friend ServedFile openForServing(const std::string& path);
  friend std::optional<ServedFile> openForServingBeneath(const std::string& root,
                                                         const std::string& path);

  std::intptr_t handle_ = kNone;  // file descriptor (POSIX) or HANDLE
  std::string path_;
};

// A file or directory opened to serve it to a client, or why it could not be.
struct ServedFile {
  enum class Failure { None, NotFound, Denied, Other };
  File file;
  FileInfo info;
  Failure failure = Failure::None;
};

// Opens `path` to send it to a client: a file or a directory (for its
// listing), never blocking on a pipe or device, links followed (the caller
// confines the result by where it really is). On Windows the file is opened
// with read, write and delete sharing, so that it can be replaced or removed
// while it is being sent, and for overlapped reads, so that sendPieces never
// blocks a network thread on them. A name that does not exist (or whose
// parent is no directory) fails as NotFound, missing rights as Denied.
ServedFile openForServing(const std::string& path);

// openForServing for a `path` below the directory `root`: `root` (an
// absolute path without a trailing "/"; links in it are followed), "/" and
// the rest. The system itself keeps the whole look-up of the rest inside
// that directory: no link or ".." along the way can lead out of it, so a
// file opened this way needs no check of where it really is. A missing name
// or missing rights are answered here too. Empty when the system cannot give
// that promise for this path - an absolute link or one that leads out along
// the way, a system without such look-ups, a root that is not a directory -
// and the caller opens by name and checks the opened file instead.
std::optional<ServedFile> openForServingBeneath(const std::string& root, const std::string& path);

// "-" and 16 random lower-case hexadecimal digits: what File::createUnique
// appends to its prefix.
std::string uniqueSuffix();
// Whether `name` (a file name without directory) has the form that
// File::createUnique gives: "<prefix>-" and 16 lower-case hexadecimal digits.
bool isUniqueName(std::string_view name);

// Renames `from` to `to`, replacing an existing file at `to` in one step.
Result<void> renameReplacing(const std::string& from, const std::string& to);
// Flushes a directory's entries (a rename or a creation in it) to the disk.
// An empty path means the current directory.
Result<void> syncDirectory(const std::string& dir);
// Removes the file or link named `path` (never what a link points to). A name
// that does not exist is not an error.
Result<void> removeFile(const std::string& path);
// Creates one directory with exactly `mode`. True when it was created, false
// when a directory of that name exists already.
Result<bool> makeDirectory(const std::string& path, unsigned mode);
// Takes group and other users' access away from the directory `path` when it
// belongs to the current user and they have any; true when it changed.
Result<bool> restrictToOwner(const std::string& path);

}  // namespace narv::platform
