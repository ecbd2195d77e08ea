// Setup replaces several files of the home together (node key, vault,
// config.json): all of them or none, also when the process dies half-way.
//
// How: every new file is first written in full as "<name>.setup". Applying
// then writes a commit record ("setup-commit.json") that names the files and
// the copies of their previous contents, makes those copies, renames the
// staged files over their targets and finally removes the record. While the
// record exists the next start resolves it (recoverSetupCommit): when some
// target has already been replaced it completes the commit, otherwise it rolls
// it back, so the node is always wholly the old one or wholly the new one.
//
// The previous vault and node key are kept for good as
// "<name>.<UTC YYYYMMDDTHHMMSSZ>.bak" (owner-only) once a commit completes;
// the copy of config.json only serves a roll-back and goes with the record.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace narv {

inline constexpr std::string_view kSetupCommitRecord = "setup-commit.json";

class SetupCommit {
 public:
  explicit SetupCommit(std::string home);
  // Removes whatever staged files were not applied.
  ~SetupCommit();
  SetupCommit(const SetupCommit&) = delete;
  SetupCommit& operator=(const SetupCommit&) = delete;

  // Writes `content` durably as <home>/<name>.setup (mode 0600); the target is
  // not touched. `keepPrevious`: the file it replaces is kept as a .bak.
  Result<void> stage(const std::string& name, std::string_view content, bool keepPrevious);

  // Puts every staged file in place. On failure the files already replaced
  // are put back and the home is as it was before; if even that fails, the
  // commit record stays for the next start to resolve.
  Result<void> apply();

  // The .bak files kept by a successful apply().
  const std::vector<std::string>& keptBackups() const { return kept_; }

 private:
  struct Entry {
    std::string name;
    std::string backup;  // empty when the target does not exist
    bool keep = false;
  };
  const std::string home_;
  std::vector<Entry> entries_;
  std::vector<std::string> kept_;
  bool applied_ = false;
  bool unresolved_ = false;  // the record stays for the next start
};

// Run at start before config.json is read: resolves a commit that a crash
// interrupted (completes it or rolls it back) and removes staging files left
// by an interrupted setup. An error means the home could not be brought into
// a consistent state; nothing has then been deleted.
Result<void> recoverSetupCommit(const std::string& home);

// True while a commit record is in the home (an apply whose undo failed).
bool setupCommitPending(const std::string& home);

// Fault injection for the tests: the hook is asked before every step that
// changes the home (writes, renames, removals) in apply, its undo and the
// recovery. `fail` makes that step return an error without doing it; `crash`
// makes it and every later step do nothing, as if the process had died there.
namespace setup_commit_testing {
enum class Fault { None, Fail, Crash };
void setFaultHook(std::function<Fault()> hook);  // empty: no faults
// The time used for the names of the .bak files; empty: the system clock.
void setClock(std::function<std::chrono::system_clock::time_point()> clock);
}  // namespace setup_commit_testing

}  // namespace narv
