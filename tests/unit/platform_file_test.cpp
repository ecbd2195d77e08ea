// The platform's file and lock units, and the durable writes of base/files
// built on them: new files are never written through a link, temporaries get
// unique names beside their target, leftovers are recognised, modes are exact.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "test_platform.h"
#include "test_util.h"

namespace narv {
namespace {

namespace fs = std::filesystem;
using testing::kPosixModes;
using testing::kSymlinks;
using testing::TempDir;

unsigned modeOf(const std::string& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
}

std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<unreadable>");
}

TEST(PlatformFile, ErrorTexts) {
  // The system's codes: errno values, on Windows Win32 error codes
  // (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS,
  // ERROR_DIRECTORY).
  struct Case {
    int code;
    int windowsCode;
    const char* text;
  } cases[] = {
      {ENOENT, 2, "no such file or directory"},
      {EACCES, 5, "permission denied"},
      {EEXIST, 80, "file exists"},
      {ENOTDIR, 267, "not a directory"},
  };
  for (const auto& c : cases) {
    const int code = testing::kWindows ? c.windowsCode : c.code;
    EXPECT_EQ(platform::errorText(code), c.text);
    EXPECT_EQ(platform::pathError("open", "/x/y", code).message(),
              std::string("open /x/y: ") + c.text);
  }
}

// createNew refuses every name that is taken, whatever takes it, and leaves
// what is there as it was.
TEST(PlatformFile, CreateNewRefusesAnyExistingName) {
  TempDir dir;
  const std::string victim = dir / "victim";
  ASSERT_TRUE(writeFile(victim, "precious", 0644));
  std::vector<std::string> taken = {"victim", "subdir"};
  if (kSymlinks) {
    fs::create_symlink(victim, dir / "link-to-file");
    fs::create_symlink(dir / "missing", dir / "dangling-link");
    taken.insert(taken.end(), {"link-to-file", "dangling-link"});
  }
  fs::create_directory(dir / "subdir");
  for (const std::string& name : taken) {
    SCOPED_TRACE(name);
    bool exists = false;
    auto f = platform::File::createNew(dir / name, 0600, &exists);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "open " + (dir / name) + ": file exists");
    EXPECT_TRUE(exists);  // the caller may try another name
  }
  // A failure for another reason is no taken name.
  bool exists = true;
  EXPECT_FALSE(platform::File::createNew(dir / "missing/file", 0600, &exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::exists(dir / "missing"));  // the dangling link made nothing
}

// Errors from std::filesystem read as the layer's own: a system code through
// the one mapping, an errno value in the same words.
TEST(PlatformFile, StandardLibraryErrorTexts) {
  TempDir dir;
  std::error_code missing;
  fs::directory_iterator it(fs::path(dir / "missing"), missing);
  ASSERT_TRUE(missing);
  struct Case {
    std::error_code ec;
    const char* text;
  } cases[] = {
      {missing, "no such file or directory"},
      {std::make_error_code(std::errc::no_such_file_or_directory), "no such file or directory"},
      {std::make_error_code(std::errc::permission_denied), "permission denied"},
      {std::error_code(EEXIST, std::generic_category()), "file exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(platform::errorText(c.ec), c.text);
    EXPECT_EQ(platform::pathError("readdir", "d", c.ec).message(),
              std::string("readdir d: ") + c.text);
  }
}

// readAt reads where it is told, whatever was read before, and gives 0 at
// and past the end.
TEST(PlatformFile, ReadAtAnOffset) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "f", "0123456789", 0644));
  auto f = platform::File::openRead(dir / "f");
  ASSERT_TRUE(f) << f.error().message();
  char first[4];
  ASSERT_EQ(*f->read(first, 4), 4u);  // moves the position; readAt must not care
  struct Case {
    std::uint64_t offset;
    std::size_t want;
    const char* got;
  } cases[] = {{0, 4, "0123"}, {3, 4, "3456"}, {8, 4, "89"},
               {10, 4, ""},    {1000, 4, ""},  {2, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.want, '\0');
    auto n = f->readAt(buf.data(), buf.size(), c.offset);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(buf.substr(0, *n), c.got);
  }
  std::string rest(16, '\0');
  ASSERT_EQ(*f->readFull(rest.data(), rest.size()), 6u);  // the position is where read() left it
  EXPECT_EQ(rest.substr(0, 6), "456789");
  auto info = f->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, platform::FileInfo::Kind::Regular);
  EXPECT_EQ(info->size, 10u);
  EXPECT_TRUE(info->modified.has_value());
}

// What opening for serving gives for each kind of name; a FIFO is reported
// without waiting for a writer.
TEST(PlatformFile, OpenForServing) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "file", "abc", 0644));
  fs::create_directory(dir / "dir");
  const bool fifo = testing::makeFifo(dir / "fifo");
  using Failure = platform::ServedFile::Failure;
  using Kind = platform::FileInfo::Kind;
  struct Case {
    std::string name;
    Failure failure;
    Kind kind;
    std::uint64_t size;
  };
  std::vector<Case> cases = {
      {"file", Failure::None, Kind::Regular, 3},
      {"dir", Failure::None, Kind::Directory, 0},
      {"missing", Failure::NotFound, Kind::Other, 0},
      {"missing/below", Failure::NotFound, Kind::Other, 0},
      {"file/below", Failure::NotFound, Kind::Other, 0},  // a file is no directory
  };
  if (fifo) cases.push_back({"fifo", Failure::None, Kind::Other, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = platform::openForServing(dir / c.name);
    EXPECT_EQ(f.failure, c.failure);
    EXPECT_EQ(f.file.isOpen(), c.failure == Failure::None);
    if (c.failure != Failure::None) continue;
    EXPECT_EQ(f.info.kind, c.kind);
    EXPECT_EQ(f.info.size, c.size);
  }
  auto bad = platform::openForServing(std::string("fi\0le", 5));
  EXPECT_EQ(bad.failure, Failure::Other);
}

// Look-ups the system keeps below a directory: what stays inside opens (or
// fails) as openForServing would, what could lead out is left to the
// caller's own check, and a root replaced between look-ups is found again.
TEST(PlatformFile, OpenForServingBeneath) {
  if (!testing::kConfinedLookups) {
    GTEST_SKIP() << "look-ups confined to a directory are used on Linux only";
  }
  TempDir dir;
  const std::string root = dir / "root";
  fs::create_directories(root + "/a");
  ASSERT_TRUE(writeFile(root + "/a/file", "abc", 0644));
  ASSERT_TRUE(writeFile(dir / "outside", "secret", 0644));
  fs::create_symlink("file", root + "/a/in");
  fs::create_symlink("../a/file", root + "/a/up-and-in");
  fs::create_symlink("..", root + "/a/top");
  fs::create_symlink("../../outside", root + "/a/out");
  fs::create_symlink(root + "/a/file", root + "/a/absolute");  // inside, but absolute
  fs::create_symlink("/proc/self/root" + dir.str() + "/outside", root + "/a/magic");
  fs::create_symlink("../nowhere", root + "/a/dangling");
  using Failure = platform::ServedFile::Failure;
  struct Case {
    const char* below;  // after root + "/"
    bool decided;       // false: left to the caller
    Failure failure;
    const char* content;
  } cases[] = {
      {"a/file", true, Failure::None, "abc"},
      {"a/in", true, Failure::None, "abc"},
      {"a/up-and-in", true, Failure::None, "abc"},
      {"a/top/a/file", true, Failure::None, "abc"},
      {"a/missing", true, Failure::NotFound, nullptr},
      {"a/file/below", true, Failure::NotFound, nullptr},
      {"a/dangling", true, Failure::NotFound, nullptr},
      {"a/out", false, Failure::None, nullptr},
      {"a/top/../outside", false, Failure::None, nullptr},
      {"a/absolute", false, Failure::None, nullptr},
      {"a/magic", false, Failure::None, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    auto f = platform::openForServingBeneath(root, root + "/" + c.below);
    ASSERT_EQ(f.has_value(), c.decided);
    if (!f) continue;
    EXPECT_EQ(f->failure, c.failure);
    EXPECT_EQ(f->file.isOpen(), c.failure == Failure::None);
    if (c.content == nullptr) continue;
    std::string got(16, '\0');
    auto n = f->file.readAt(got.data(), got.size(), 0);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(got.substr(0, *n), c.content);
  }
  // Paths that are not below the root as given.
  for (const std::string& path : {root, root + "/", dir / "outside", dir / "root2/a/file",
                                  root + "//a/file", root + std::string("/a/fi\0le", 8)}) {
    EXPECT_FALSE(platform::openForServingBeneath(root, path).has_value()) << path;
  }
  EXPECT_FALSE(platform::openForServingBeneath(dir / "outside", dir / "outside/x").has_value());

  // The root moved away and another put in its place: look-ups go to the
  // new one, however recently the old one was used.
  ASSERT_TRUE(platform::openForServingBeneath(root, root + "/a/file").has_value());
  fs::rename(root, dir / "old-root");
  EXPECT_FALSE(platform::openForServingBeneath(root, root + "/a/file").has_value());  // no root
  fs::create_directories(root + "/a");
  ASSERT_TRUE(writeFile(root + "/a/file", "new", 0644));
  auto f = platform::openForServingBeneath(root, root + "/a/file");
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->failure, Failure::None);
  std::string got(16, '\0');
  auto n = f->file.readAt(got.data(), got.size(), 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(got.substr(0, *n), "new");
  // A root that is a link follows it, as opening by name does.
  fs::create_symlink(dir / "old-root", dir / "linked-root");
  auto linked = platform::openForServingBeneath(dir / "linked-root", dir / "linked-root/a/in");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->failure, Failure::None);
}

TEST(PlatformFile, CreatedFilesHaveExactlyTheirMode) {
  if (!kPosixModes) GTEST_SKIP() << testing::kNoPosixFiles;
  TempDir dir;
  struct Case {
    const char* name;
    unsigned mode;
  } cases[] = {{"f600", 0600}, {"f640", 0640}, {"f644", 0644}, {"f666", 0666}};
  for (const auto& [name, mode] : cases) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    auto f = platform::File::createNew(path, mode);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->writeAll("abc"));
    ASSERT_TRUE(f->sync());
    ASSERT_TRUE(f->close());
    EXPECT_EQ(modeOf(path), mode);  // the umask (022 or 077) does not narrow it
    ASSERT_TRUE(writeFile(path, "x", 0600));
    EXPECT_EQ(modeOf(path), 0600u);  // an existing file's mode is changed too
  }
}

TEST(PlatformFile, UniqueNamesBesideThePrefix) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto f = platform::File::createUnique(dir / "config.json.tmp", 0600);
    ASSERT_TRUE(f) << f.error().message();
    fs::path p(f->path());
    EXPECT_EQ(p.parent_path().string(), dir.str());
    std::string name = p.filename().string();
    EXPECT_EQ(name.rfind("config.json.tmp-", 0), 0u) << name;
    EXPECT_TRUE(platform::isUniqueName(name)) << name;
    EXPECT_TRUE(isTemporaryName(name)) << name;
    if (kPosixModes) {
      EXPECT_EQ(modeOf(f->path()), 0600u);
    }
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
  // A prefix in a directory that does not exist fails with the system's text.
  auto f = platform::File::createUnique(dir / "no/such/x.tmp", 0600);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find(": no such file or directory"), std::string::npos);
}

TEST(PlatformFile, TemporaryNames) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {"config.json.tmp-0123456789abcdef", true},
      {"node-private.pem.tmp-ffffffffffffffff", true},
      {"config.json.tmp", false},                    // the old fixed name: listed separately
      {"config.json.tmp-0123456789ABCDEF", false},   // upper case is not ours
      {"config.json.tmp-0123456789abcde", false},    // 15 digits
      {"config.json.tmp-0123456789abcdefa", false},  // 17 digits
      {"config.json-0123456789abcdef", false},       // not a .tmp name
      {".tmp-0123456789abcdef", false},              // nothing before .tmp
      {"config.json", false},
      {"notes.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTemporaryName(c.name), c.temporary) << c.name;
}

// A planted link at the temporary name (the fixed name earlier versions
// used) or at any other name is never written through.
TEST(DurableWrites, PlantedLinksAreNeverWrittenThrough) {
  if (!kSymlinks) GTEST_SKIP() << testing::kNoPosixFiles;
  TempDir dir;
  TempDir elsewhere;
  const std::string victim = elsewhere / "unrelated.txt";
  ASSERT_TRUE(writeFile(victim, "unrelated", 0644));
  const std::string target = dir / "config.json";
  fs::create_symlink(victim, target + ".tmp");

  ASSERT_TRUE(replaceFile(target, target + ".tmp", "{\"a\":1}", 0600));
  EXPECT_EQ(slurp(target), "{\"a\":1}");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(slurp(victim), "unrelated");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_TRUE(fs::is_symlink(target + ".tmp"));  // left for the start-up clean-up

  // A staging file written by name replaces a link there instead of following it.
  ASSERT_TRUE(writeFileSynced(target + ".tmp", "staged", 0600));
  EXPECT_FALSE(fs::is_symlink(target + ".tmp"));
  EXPECT_EQ(slurp(target + ".tmp"), "staged");
  EXPECT_EQ(slurp(victim), "unrelated");
}

TEST(DurableWrites, ReplaceLeavesNoTemporaryAndAFailureChangesNothing) {
  TempDir dir;
  const std::string target = dir / "config.json";
  ASSERT_TRUE(replaceFile(target, target + ".tmp", "one", 0600));
  ASSERT_TRUE(replaceFile(target, target + ".tmp", "two", 0600));
  EXPECT_EQ(slurp(target), "two");

  setReplaceHookForTesting([](const std::string&) -> Result<void> { return Error("injected"); });
  auto r = replaceFile(target, target + ".tmp", "three", 0600);
  setReplaceHookForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "injected");
  EXPECT_EQ(slurp(target), "two");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.str()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(DurableWrites, LeftoverTemporariesAreRemoved) {
  TempDir dir;
  TempDir elsewhere;
  const std::string victim = elsewhere / "unrelated.txt";
  ASSERT_TRUE(writeFile(victim, "unrelated", 0644));
  struct Entry {
    const char* name;
    enum { File, Link, Directory } kind;
    bool removed;
  } entries[] = {
      {"config.json", Entry::File, false},
      {"config.json.tmp", Entry::Link, true},  // listed by the caller
      {"config.json.tmp-0123456789abcdef", Entry::File, true},
      {"node-private.pem.tmp-aaaaaaaaaaaaaaaa", Entry::Link, true},
      {"x.tmp-bbbbbbbbbbbbbbbb", Entry::Directory, false},  // not something we create
      {"notes.tmp", Entry::File, false},
      {"companion.lock", Entry::File, false},
  };
  for (const auto& e : entries) {
    std::string path = dir / e.name;
    if (e.kind == Entry::File) {
      ASSERT_TRUE(writeFile(path, "x", 0600));
    }
    if (e.kind == Entry::Link) {
      if (kSymlinks) {
        fs::create_symlink(victim, path);
      } else {
        ASSERT_TRUE(writeFile(path, "x", 0600));  // the name alone decides
      }
    }
    if (e.kind == Entry::Directory) fs::create_directory(path);
  }
  auto removed = removeLeftoverTemporaries(dir.str(), {"config.json.tmp"});
  ASSERT_TRUE(removed) << removed.error().message();
  std::set<std::string> got(removed->begin(), removed->end());
  for (const auto& e : entries) {
    EXPECT_EQ(got.count(e.name), e.removed ? 1u : 0u) << e.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), !e.removed) << e.name;
  }
  EXPECT_EQ(slurp(victim), "unrelated");
  // A directory that does not exist has no leftovers.
  auto none = removeLeftoverTemporaries(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PlatformFile, RestrictToOwner) {
  if (!kPosixModes) GTEST_SKIP() << testing::kNoPosixFiles;
  TempDir dir;
  struct Case {
    const char* name;
    unsigned before;
    bool changed;
  } cases[] = {{"d700", 0700, false},
               {"d750", 0750, true},
               {"d755", 0755, true},
               {"d777", 0777, true},
               {"d701", 0701, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    fs::create_directory(path);
    fs::permissions(path, static_cast<fs::perms>(c.before));
    auto r = platform::restrictToOwner(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(modeOf(path), 0700u);
  }
  auto missing = platform::restrictToOwner(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + (dir / "missing") + ": no such file or directory");
}

TEST(PlatformLock, OneHolderAtATime) {
  TempDir dir;
  const std::string path = dir / "companion.lock";
  {
    auto first = platform::FileLock::tryAcquire(path);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->held());
    if (kPosixModes) {
      EXPECT_EQ(modeOf(path), 0600u);
    }
    // A second open of the file, as a second process would make, is refused.
    auto second = platform::FileLock::tryAcquire(path);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->has_value());
    // Moving the lock keeps it held.
    platform::FileLock moved = std::move(**first);
    EXPECT_TRUE(moved.held());
    auto third = platform::FileLock::tryAcquire(path);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->has_value());
  }
  // Released with its object.
  auto again = platform::FileLock::tryAcquire(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());

  // A link at the lock file's name is not followed.
  if (!kSymlinks) return;
  TempDir elsewhere;
  fs::create_symlink(elsewhere / "target", dir / "linked.lock");
  auto linked = platform::FileLock::tryAcquire(dir / "linked.lock");
  EXPECT_FALSE(linked);
  EXPECT_FALSE(fs::exists(elsewhere / "target"));
}

}  // namespace
}  // namespace narv
