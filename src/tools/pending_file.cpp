/*
 * Writes a file under a random temporary name and renames it into place when complete, and clears
 * away such temporaries after an interrupted run. An object goes from create through writeAll to
 * one commit; pending_ records that a temporary still has to be removed, and the destructor acts
 * on it. The cleanup knows temporaries by name alone, so it has to run while no PendingFile for
 * the accepted names is open in that directory.
 */
#include "tools/pending_file.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "platform/encoding.h"

namespace narv::tools {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempSuffix = ".tmp";
// Tied to the %016llx in randomDigits: 64 bits at four bits a digit. pendingFinalName relies on
// the same width.
constexpr std::size_t kRandomDigits = 16;
// Tries before giving up on finding a free temporary name; with 64 random
// bits a second try is already rare.
constexpr int kNameTries = 16;

std::string randomDigits() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 rng{[] {
    std::random_device device;
    const auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Two 32-bit device values fill the upper and lower halves; the clock is mixed in so that
    // seeds still vary where random_device repeats itself.
    return ((static_cast<std::uint64_t>(device()) << 32) ^ device()) ^ ticks;
  }()};
  char digits[kRandomDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(digits, kRandomDigits);
}

// Capitals are refused because randomDigits writes none.
bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<PendingFile> PendingFile::create(const std::string& finalPath, unsigned mode) {
  for (int attempt = 1;; ++attempt) {
    std::string tempPath = finalPath;
    tempPath.append(1, '.').append(randomDigits()).append(kTempSuffix);
    bool exists = false;
    auto file = RawFile::createNew(tempPath, mode, &exists);
    if (file) return PendingFile(std::move(*file), finalPath, std::move(tempPath));
    // Only a taken name is worth another try with new digits; any other error, or the last try's,
    // goes to the caller.
    if (!exists || attempt == kNameTries) return file.error();
  }
}

// Clearing the source's pending_ keeps its destructor from deleting the temporary that now belongs
// to this object.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : file_(std::move(other.file_)),
      finalPath_(std::move(other.finalPath_)),
      tempPath_(std::move(other.tempPath_)),
      pending_(std::exchange(other.pending_, false)) {}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (!pending_) return;
  pending_ = false;
  (void)file_.close();  // the file is thrown away; only the removal matters
  // The error-code form of remove does not throw, which matters because the destructor runs this;
  // a temporary that cannot be removed stays.
  std::error_code ec;
  fs::remove(platform::pathFromUtf8(tempPath_), ec);
}

Result<void> PendingFile::writeAll(const char* buf, std::size_t size) {
  return file_.writeAll(buf, size);
}

// The order matters: syncing first keeps a crash from leaving the final name on missing bytes, and
// Windows may refuse to rename an open file. Until the rename succeeds pending_ stays true, so a
// failed commit still ends in discard().
Result<void> PendingFile::commit() {
  if (auto r = file_.sync(); !r) return r;
  if (auto r = file_.close(); !r) return r;
  if (auto r = renameDurable(tempPath_, finalPath_); !r) return r;
  pending_ = false;
  return {};
}

// The result is a view into `name` and lives no longer than it. The tail is 1 + 16 + 4 = 21
// characters, so "a.json.0123456789abcdef.tmp", 27 long, gives "a.json".
std::optional<std::string_view> pendingFinalName(std::string_view name) {
  constexpr std::size_t kTail = 1 + kRandomDigits + kTempSuffix.size();  // ".<digits>.tmp"
  // A name of exactly 21 characters would leave an empty final name, so it is refused too.
  if (name.size() <= kTail) return std::nullopt;
  const std::string_view tail = name.substr(name.size() - kTail);
  if (tail[0] != '.' || !tail.ends_with(kTempSuffix) ||
      !isLowerHex(tail.substr(1, kRandomDigits))) {
    return std::nullopt;
  }
  return name.substr(0, name.size() - kTail);
}

Result<void> removeLeftoverTemporaries(const std::string& dir,
                                       const std::function<bool(std::string_view)>& wanted) {
  std::error_code ec;
  fs::directory_iterator it(platform::pathFromUtf8(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return pathError("open", dir, ec.value());
  }
  // A failed increment sets `ec` and turns the iterator into the end one, so the check after the
  // loop tells an error from a finished listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = platform::pathToUtf8(it->path().filename());
    const auto finalName = pendingFinalName(name);
    if (!finalName || !wanted(*finalName)) continue;
    std::error_code typeEc;
    // The link itself is examined, not its target: links and directories with a matching name
    // stay, as does an entry whose type cannot be read.
    if (it->symlink_status(typeEc).type() != fs::file_type::regular) continue;
    std::error_code removeEc;
    fs::remove(it->path(), removeEc);
    if (removeEc && removeEc != std::errc::no_such_file_or_directory) {
      return pathError("remove", platform::pathToUtf8(it->path()), removeEc.value());
    }
  }
  if (ec) return pathError("readdir", dir, ec.value());
  return {};
}

}  // namespace narv::tools
