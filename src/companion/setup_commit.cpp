#include "companion/setup_commit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/secret.h"
#include "json/json.h"
#include "platform/encoding.h"

namespace narv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordFormat = "NARV_SETUP_COMMIT_V1";
// The only files a commit may replace; a record naming anything else is not
// acted on.
constexpr std::string_view kCommitFiles[] = {"node-private.pem", "narv-orlu-vault.json",
                                             "config.json"};
constexpr std::string_view kStagedSuffix = ".setup";
// The copy of a file that is not kept for good, needed only for a roll-back.
constexpr std::string_view kPreviousSuffix = ".previous.setup";

// ---- fault injection (tests only) ----

using setup_commit_testing::Fault;

std::mutex hookMu;
std::function<Fault()> faultHook;
bool crashed = false;

// Runs one step that changes the home.
template <class F>
Result<void> step(F&& action) {
  {
    std::lock_guard lock(hookMu);
    if (crashed) return Error("stopped by an injected crash");
    if (faultHook) {
      Fault f = faultHook();
      if (f == Fault::Fail) return Error("injected failure");
      if (f == Fault::Crash) {
        crashed = true;
        return Error("stopped by an injected crash");
      }
    }
  }
  return action();
}

bool stopped() {
  std::lock_guard lock(hookMu);
  return crashed;
}

// ---- the commit record ----

struct RecordFile {
  std::string name;
  std::string backup;
  bool keep = false;
  static const json::Record<RecordFile>& jsonRecord() {
    static const json::Record<RecordFile> r{
        "commitFile",
        {json::field("name", &RecordFile::name), json::field("backup", &RecordFile::backup),
         json::field("keep", &RecordFile::keep)}};
    return r;
  }
};

struct CommitRecord {
  std::string format;
  std::vector<RecordFile> files;
  static const json::Record<CommitRecord>& jsonRecord() {
    static const json::Record<CommitRecord> r{
        "setupCommit",
        {json::field("format", &CommitRecord::format), json::field("files", &CommitRecord::files)}};
    return r;
  }
};

bool knownFile(std::string_view name) {
  return std::find(std::begin(kCommitFiles), std::end(kCommitFiles), name) !=
         std::end(kCommitFiles);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A record is acted on only when every name in it is one this code writes:
// a damaged or planted record can never rename or remove anything else.
Result<void> validate(const CommitRecord& rec) {
  if (rec.format != kRecordFormat || rec.files.empty()) return Error("unknown record format");
  for (const auto& f : rec.files) {
    if (!knownFile(f.name)) return Error("unexpected file name in the record");
    if (f.backup.empty()) continue;
    bool oneElement = f.backup.find_first_of("/\\:") == std::string::npos;
    bool ok = f.keep ? oneElement && f.backup.size() > f.name.size() + 5 &&
                           f.backup.compare(0, f.name.size() + 1, f.name + ".") == 0 &&
                           endsWith(f.backup, ".bak")
                     : f.backup == f.name + std::string(kPreviousSuffix);
    if (!ok) return Error("unexpected backup name in the record");
  }
  return {};
}

// ---- file-system helpers ----

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(platform::pathFromUtf8(path), ec));
}

Result<void> removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(platform::pathFromUtf8(path), ec);
  if (ec) return Error("remove " + path + ": " + errnoText(ec.value()));
  return {};
}

Result<bool> sameContent(const std::string& a, const std::string& b) {
  auto x = readFile(a);
  if (!x) return x.error();
  auto y = readFile(b);
  if (!y) {
    wipeString(*x);
    return y.error();
  }
  bool same = *x == *y;
  wipeString(*x);
  wipeString(*y);
  return same;
}

std::function<std::chrono::system_clock::time_point()> clockHook;

// UTC time as YYYYMMDDTHHMMSSZ.
std::string backupStamp() {
  using namespace std::chrono;
  auto t = clockHook ? clockHook() : system_clock::now();
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// ---- the operations on one recorded commit ----

class Commit {
 public:
  Commit(std::string home, std::vector<RecordFile> files)
      : home_(std::move(home)), files_(std::move(files)) {}

  std::string path(const std::string& name) const { return joinPath(home_, name); }
  std::string target(const RecordFile& f) const { return path(f.name); }
  std::string staged(const RecordFile& f) const {
    return path(f.name + std::string(kStagedSuffix));
  }
  std::string record() const { return path(std::string(kSetupCommitRecord)); }

  // Some target already holds its new file: the commit has to go forward.
  bool started() const {
    return std::any_of(files_.begin(), files_.end(),
                       [&](const RecordFile& f) { return !exists(staged(f)); });
  }

  // Renames the remaining staged files into place and drops the record and
  // the roll-back copies; the kept .bak files stay.
  Result<void> forward() {
    for (const auto& f : files_) {
      if (!exists(staged(f))) continue;
      if (auto r = step([&] { return renameDurable(staged(f), target(f)); }); !r) return r;
    }
    return finish();
  }

  // Drops the record and the roll-back copies once every target is new.
  Result<void> finish() {
    if (auto r = step([&] { return removeFile(record()); }); !r) return r;
    for (const auto& f : files_) {
      if (f.keep || f.backup.empty()) continue;
      if (auto r = step([&] { return removeFile(path(f.backup)); }); !r) return r;
    }
    return {};
  }

  // Moves targets that already hold their new file back to the staged name,
  // last replaced first, so that the commit counts as not started again.
  Result<void> unapply() {
    for (auto f = files_.rbegin(); f != files_.rend(); ++f) {
      if (exists(staged(*f)) || !exists(target(*f))) continue;
      if (auto r = step([&] { return renameDurable(target(*f), staged(*f)); }); !r) return r;
    }
    return {};
  }

  // With no target replaced: restores a target from its copy where it is
  // missing, drops copies made by this commit, then the record, then the
  // staged files. The record goes before the staged files: a record without
  // them would read as a commit that had started.
  Result<void> backward() {
    for (const auto& f : files_) {
      if (f.backup.empty()) continue;
      std::string copy = path(f.backup);
      if (auto r = step([&] { return removeFile(copy + ".tmp"); }); !r) return r;
      if (!exists(copy)) continue;
      if (!exists(target(f))) {
        if (auto r = step([&] { return renameDurable(copy, target(f)); }); !r) return r;
        continue;
      }
      auto same = sameContent(target(f), copy);
      if (!same) return same.error();
      if (*same) {
        if (auto r = step([&] { return removeFile(copy); }); !r) return r;
      }
    }
    if (auto r = step([&] { return removeFile(record()); }); !r) return r;
    for (const auto& f : files_) {
      if (auto r = step([&] { return removeFile(staged(f)); }); !r) return r;
    }
    return {};
  }

 private:
  const std::string home_;
  std::vector<RecordFile> files_;
};

std::vector<std::string> backupPaths(const std::string& home,
                                     const std::vector<RecordFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (f.keep && !f.backup.empty()) out.push_back(joinPath(home, f.backup));
  }
  return out;
}

void logKept(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::string line = "kept the previous wallet files as ";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) line += " and ";
    line += paths[i];
  }
  logLine(line);
}

// Staging files of a setup that never wrote its record (or finished
// resolving it). Only these fixed names are removed.
void removeStale(const std::string& home) {
  std::vector<std::string> names{std::string(kSetupCommitRecord) + ".tmp"};
  for (auto f : kCommitFiles) {
    std::string base(f);
    for (const auto& n : {base + std::string(kStagedSuffix), base + std::string(kPreviousSuffix)}) {
      names.push_back(n);
      names.push_back(n + ".tmp");
    }
  }
  for (const auto& n : names) {
    std::string p = joinPath(home, n);
    if (!exists(p)) continue;
    if (step([&] { return removeFile(p); }))
      logLine("removed " + p + " left by an interrupted setup");
  }
}

}  // namespace

// ---- SetupCommit ----

SetupCommit::SetupCommit(std::string home) : home_(std::move(home)) {}

SetupCommit::~SetupCommit() {
  if (applied_ || unresolved_) return;
  // Nothing has been replaced (apply either never ran, failed before writing
  // its record or undid itself): the staged files are of no further use.
  for (const auto& e : entries_) {
    std::string staged = joinPath(home_, e.name + std::string(kStagedSuffix));
    (void)step([&] { return removeFile(staged); });
  }
}

Result<void> SetupCommit::stage(const std::string& name, std::string_view content,
                                bool keepPrevious) {
  if (!knownFile(name)) return Error("setup cannot replace " + name);
  // The staged files of an unresolved commit are still needed to finish it.
  if (setupCommitPending(home_)) {
    return Error("an earlier setup could not be completed or undone; restart the companion");
  }
  std::string staged = joinPath(home_, name + std::string(kStagedSuffix));
  entries_.push_back(Entry{name, "", keepPrevious});
  return step([&] { return replaceFile(staged, staged + ".tmp", content, 0600); });
}

Result<void> SetupCommit::apply() {
  // Names of the copies: one time stamp for all kept files, with a number
  // added when a .bak of that second is already there (never overwritten).
  const std::string stamp = backupStamp();
  for (int n = 0;; ++n) {
    bool free = true;
    std::string suffix = "." + stamp;
    if (n > 0) suffix.append(".").append(std::to_string(n));
    suffix.append(".bak");
    for (auto& e : entries_) {
      e.backup.clear();
      if (!exists(joinPath(home_, e.name))) continue;
      e.backup = e.name;
      e.backup.append(e.keep ? suffix : std::string(kPreviousSuffix));
      if (e.keep && exists(joinPath(home_, e.backup))) free = false;
    }
    if (free) break;
  }
  CommitRecord rec{std::string(kRecordFormat), {}};
  for (const auto& e : entries_) rec.files.push_back(RecordFile{e.name, e.backup, e.keep});
  auto text = json::encode(rec, json::Style::Indented);
  if (!text) return text.error();

  Commit commit(home_, rec.files);
  std::string recordPath = commit.record();
  if (auto r = step([&] { return replaceFile(recordPath, recordPath + ".tmp", *text, 0600); });
      !r) {
    return r;
  }

  auto undo = [&](const Error& cause) -> Error {
    if (stopped()) return cause;
    auto r = commit.unapply();
    if (r) r = commit.backward();
    if (!r) {
      unresolved_ = true;
      logLine("setup could not put the previous files back (" + r.error().message() +
              "); the next start completes or rolls back the change recorded in " + recordPath);
    }
    return cause;
  };

  // Copies of the previous files, each complete under its final name before
  // any target is replaced.
  for (const auto& e : entries_) {
    if (e.backup.empty()) continue;
    std::string from = joinPath(home_, e.name);
    std::string to = joinPath(home_, e.backup);
    auto bytes = readFile(from);
    if (!bytes) return undo(bytes.error());
    auto r = step([&] { return replaceFile(to, to + ".tmp", *bytes, 0600); });
    wipeString(*bytes);
    if (!r) return undo(r.error());
  }

  for (const auto& e : entries_) {
    std::string staged = joinPath(home_, e.name + std::string(kStagedSuffix));
    if (auto r = step([&] { return renameDurable(staged, joinPath(home_, e.name)); }); !r) {
      return undo(r.error());
    }
  }
  applied_ = true;

  // Every target holds its new file: the change stands even if the clean-up
  // fails (the next start finishes it).
  if (auto r = commit.finish(); !r) {
    logLine("setup could not remove its commit record: " + r.error().message());
  }
  kept_ = backupPaths(home_, rec.files);
  logKept(kept_);
  return {};
}

// ---- start-up ----

bool setupCommitPending(const std::string& home) {
  return exists(joinPath(home, std::string(kSetupCommitRecord)));
}

Result<void> recoverSetupCommit(const std::string& home) {
  std::string recordPath = joinPath(home, std::string(kSetupCommitRecord));
  if (exists(recordPath)) {
    auto fail = [&](const Error& e) {
      return Error(
          "cannot resolve the interrupted setup recorded in " + recordPath + ": " + e.message(), e);
    };
    auto text = readFile(recordPath);
    if (!text) return fail(text.error());
    CommitRecord rec;
    if (auto r = json::decode(*text, rec); !r) return fail(r.error());
    if (auto r = validate(rec); !r) return fail(r.error());
    Commit commit(home, rec.files);
    if (commit.started()) {
      if (auto r = commit.forward(); !r) return fail(r.error());
      logLine("completed a setup that was interrupted while replacing its files");
      logKept(backupPaths(home, rec.files));
    } else {
      if (auto r = commit.backward(); !r) return fail(r.error());
      logLine("rolled back a setup that was interrupted before replacing its files");
    }
  }
  removeStale(home);
  return {};
}

namespace setup_commit_testing {

void setFaultHook(std::function<Fault()> hook) {
  std::lock_guard lock(hookMu);
  faultHook = std::move(hook);
  crashed = false;
}

void setClock(std::function<std::chrono::system_clock::time_point()> clock) {
  clockHook = std::move(clock);
}

}  // namespace setup_commit_testing

}  // namespace narv
