/*
 * Reads, writes and replaces whole files on top of the platform layer, with failures returned as
 * results. Replacement goes through a uniquely named temporary that is written, synced and closed,
 * then renamed over the target, after which the parent directory is synced. Temporaries left by an
 * interrupted run are recognised by name and removed by removeLeftoverTemporaries. The replace
 * hook is the only state shared between calls and is guarded by hookMu.
 */
#include "base/files.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/encoding.h"
#include "platform/file.h"

namespace narv {

namespace {

// Callers of replaceFile need to end tmpPath with this mark, or isTemporaryName will not recognise
// a leftover.
constexpr std::string_view kTemporaryMark = ".tmp";

std::mutex hookMu;
// Hold hookMu while using the returned reference.
std::function<Result<void>(const std::string&)>& replaceHook() {
  static std::function<Result<void>(const std::string&)> hook;
  return hook;
}

Result<void> runReplaceHook(const std::string& path) {
  std::function<Result<void>(const std::string&)> hook;
  {
    std::lock_guard lock(hookMu);
    // Copied so that the hook runs without the lock; a hook that calls setReplaceHookForTesting
    // would otherwise deadlock.
    hook = replaceHook();
  }
  if (!hook) return {};
  return hook(path);
}

// Writes all of `data` to `file`, flushes it when `durable` and closes it.
Result<void> writeAndClose(platform::File& file, std::string_view data, bool durable) {
  if (auto r = file.writeAll(data); !r) return r;
  if (durable) {
    if (auto r = file.sync(); !r) return r;
  }
  // Close can fail too, and its error counts as a failed write.
  return file.close();
}

std::string parentDir(const std::string& path) {
  return platform::pathToUtf8(platform::pathFromUtf8(path).parent_path());
}

}  // namespace

std::string errnoText(int err) {
  std::string text = std::generic_category().message(err);
  // Lower-cased to read well after a prefix, as in "open a.txt: no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The text of an error from std::filesystem: an errno value as errnoText
// gives it, a system code (a Win32 code on Windows) as the platform gives it.
static std::string fsErrorText(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return errnoText(ec.value());
  return platform::errorText(ec.value());
}

Error pathError(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(err);
  return Error(std::move(msg));
}

// Same as readFileIfExists, except that a missing file becomes an ENOENT error.
Result<std::string> readFile(const std::string& path, std::uint64_t limit) {
  auto r = readFileIfExists(path, limit);
  if (!r) return r.error();
  if (!*r) return pathError("open", path, ENOENT);
  return std::move(**r);
}

// An empty optional means the file does not exist; an existing empty file gives an empty string.
Result<std::optional<std::string>> readFileIfExists(const std::string& path, std::uint64_t limit) {
  auto opened = platform::File::openReadIfExists(path);
  if (!opened) return opened.error();
  if (!*opened) return std::optional<std::string>();
  platform::File& file = **opened;
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    // Checked before appending, so out never exceeds the limit. A file of exactly limit bytes
    // passes, one byte more fails. Counting what is read also covers a file that grows meanwhile.
    if (out.size() + static_cast<std::uint64_t>(*n) > limit) {
      return Error("read " + path + ": file too large");
    }
    out.append(buf, *n);
  }
  return std::optional<std::string>(std::move(out));
}

// Recurses towards the root until it meets an existing directory, then creates on the way back.
// For a/b/c with only a present, it makes a/b, then a/b/c. An empty path succeeds without doing
// anything.
Result<void> makeDirs(const std::string& path, unsigned mode) {
  namespace fs = std::filesystem;
  if (path.empty()) return {};
  std::error_code ec;
  fs::path p = platform::pathFromUtf8(path);
  if (fs::is_directory(p, ec)) return {};
  // Create from the outermost missing ancestor inwards, each with `mode`.
  if (p.has_relative_path() && p.has_parent_path() && p.parent_path() != p) {
    fs::path parent = p.parent_path();
    if (!parent.empty() && parent != p) {
      if (auto r = makeDirs(platform::pathToUtf8(parent), mode); !r) return r;
    }
  }
  auto made = platform::makeDirectory(path, mode);
  if (!made) return made.error();
  return {};
}

// Overwrites in place without syncing, so a crash can leave partial content. Use replaceFile where
// readers must see either the old or the new file.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  auto file = platform::File::createOrTruncate(path, mode);
  if (!file) return file.error();
  return writeAndClose(*file, data, false);
}

Result<void> writeFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  // The old file is removed first, so its mode and any hard links to it do not carry over. Until
  // the write ends, path is absent or incomplete.
  if (auto r = platform::removeFile(path); !r) return r;
  auto file = platform::File::createNew(path, mode);
  if (!file) return file.error();
  return writeAndClose(*file, data, true);
}

Result<void> renameDurable(const std::string& from, const std::string& to) {
  if (auto r = platform::renameReplacing(from, to); !r) return r;
  // The rename is a change to the directory, so that is what must be flushed for it to survive a
  // power loss. If this step fails, the rename has still happened.
  return platform::syncDirectory(parentDir(to));
}

// Each step runs only if the one before succeeded. Data is synced before the rename, so the new
// name cannot reach the disk ahead of its content. The temporary must be on the same file system
// as path for the rename to be atomic.
Result<void> replaceFile(const std::string& path, const std::string& tmpPath, std::string_view data,
                         unsigned mode) {
  auto file = platform::File::createUnique(tmpPath, mode);
  if (!file) return file.error();
  // The actual name is known only after creation, since createUnique chooses it.
  const std::string tmp = file->path();
  auto r = writeAndClose(*file, data, true);
  // Runs when the temporary is complete but path is still untouched, so a failing hook leaves the
  // old file in place.
  if (r) r = runReplaceHook(path);
  if (r) r = renameDurable(tmp, path);
  if (!r) (void)platform::removeFile(tmp);
  return r;
}

bool isTemporaryName(std::string_view name) {
  if (!platform::isUniqueName(name)) return false;
  // Only the suffix's length is used, to cut it off. What remains must be longer than ".tmp" and
  // end in it: "state.tmp" qualifies, a bare ".tmp" does not.
  std::string_view base = name.substr(0, name.size() - platform::uniqueSuffix().size());
  return base.size() > kTemporaryMark.size() && base.ends_with(kTemporaryMark);
}

// Returns the names it removed, without the directory. Must not run while a replaceFile is at work
// in dir, as its live temporary looks just like a leftover.
Result<std::vector<std::string>> removeLeftoverTemporaries(
    const std::string& dir, const std::vector<std::string>& alsoNames) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : platform::pathFromUtf8(dir), ec);
  if (ec) {
    // A directory that does not exist yet has no leftovers, so this is not an error.
    if (ec == std::errc::no_such_file_or_directory) return removed;
    return Error("open " + dir + ": " + fsErrorText(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("read " + dir + ": " + fsErrorText(ec));
    std::string name = platform::pathToUtf8(it->path().filename());
    bool listed = false;
    for (const auto& n : alsoNames) listed = listed || n == name;
    if (!listed && !isTemporaryName(name)) continue;
    // A directory of such a name was not made by us; leave it.
    if (it->symlink_status(ec).type() == fs::file_type::directory) continue;
    if (auto r = platform::removeFile(platform::pathToUtf8(it->path())); !r) return r.error();
    removed.push_back(std::move(name));
  }
  return removed;
}

void setReplaceHookForTesting(std::function<Result<void>(const std::string& path)> hook) {
  std::lock_guard lock(hookMu);
  replaceHook() = std::move(hook);
}

// Normalises by text alone, without looking at the disk: "a/b" and "../c" give "a/c". An absolute
// b replaces a, as with the path operator.
std::string joinPath(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  fs::path p =
      a.empty() ? platform::pathFromUtf8(b) : platform::pathFromUtf8(a) / platform::pathFromUtf8(b);
  std::string s = platform::pathToUtf8(p.lexically_normal());
  // The size check keeps a lone "/" from becoming an empty path.
  while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator)) {
    s.pop_back();
  }
  return s;
}

}  // namespace narv
