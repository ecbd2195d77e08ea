#include "platform/file_identity.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_platform.h"
#include "test_util.h"

namespace narv::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FileIdentity, IsWithin) {
  struct Case {
    const char* resolved;
    const char* root;
    bool want;
  } cases[] = {
      {"/srv/data/shards/a/b.narvshard", "/srv/data/shards", true},
      {"/srv/data/shards", "/srv/data/shards", true},
      {"/srv/data/shards2/x", "/srv/data/shards", false},  // a longer name, not below
      {"/srv/data/config.json", "/srv/data/shards", false},
      {"/srv/data", "/srv/data/shards", false},
      {"/anything", "/", true},
      {"/srv/x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWithin(c.resolved, c.root), c.want) << c.resolved << " in " << c.root;
  }
}

TEST(FileIdentity, ResolvesLinksByNameAndByOpenFile) {
  if (!testing::kSymlinks) GTEST_SKIP() << testing::kNoPosixFiles;
  TempDir dir;
  // The temporary directory may itself lie behind a link.
  const std::string real = *resolvedPath(dir.str());
  fs::create_directories(dir / "a");
  std::ofstream(dir / "a/file") << "x";
  fs::create_symlink("a/file", dir / "link");
  fs::create_symlink("a", dir / "dirlink");

  EXPECT_EQ(resolvedPath(dir / "link"), real + "/a/file");
  EXPECT_EQ(resolvedPath(dir / "dirlink/file"), real + "/a/file");
  EXPECT_EQ(resolvedPath(dir / "missing"), std::nullopt);
  EXPECT_EQ(resolvedPath(""), std::nullopt);

  int fd = testing::openReadOnly(dir / "link");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(resolvedOpenFile(fd, dir / "link"), real + "/a/file");
  // The name now leads elsewhere; the open file is still where it was, or
  // it is not told at all, never the new target.
  std::ofstream(dir / "other") << "y";
  fs::remove(dir / "link");
  fs::create_symlink("other", dir / "link");
  auto after = resolvedOpenFile(fd, dir / "link");
  EXPECT_NE(after, real + "/other");
  testing::closeFile(fd);

  // No file opened (a directory looked at by name only).
  EXPECT_EQ(resolvedOpenFile(-1, dir / "dirlink"), real + "/a");
}

TEST(FileIdentity, TellsLinksAmongDirectoryEntries) {
  if (!testing::kSymlinks) GTEST_SKIP() << testing::kNoPosixFiles;
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_directories(dir / "sub");
  fs::create_symlink("file", dir / "link");
  fs::create_symlink("nowhere", dir / "dangling");
  for (const auto& entry : fs::directory_iterator(dir.str())) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(isLink(entry), name == "link" || name == "dangling") << name;
  }
}

}  // namespace
}  // namespace narv::platform
