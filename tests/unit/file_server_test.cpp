#include "web/file_server.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/file.h"
#include "test_platform.h"
#include "test_util.h"
#include "web/http_date.h"

namespace narv::web {
namespace {

using testing::TempDir;

// ---- The handler on real files, with and without file streaming.

// `path` is UTF-8 text.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::path native = platform::pathFromUtf8(path);
  std::filesystem::create_directories(native.parent_path());
  std::ofstream(native, std::ios::binary) << bytes;
}

struct Reply {
  unsigned status = 0;
  Response res;
  std::string body;  // string body, or the file body read back
};

class ShardServing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) shard += static_cast<char>((i * 7919) % 251);
    writeBytes(dir / "shards/ckpt/a.narvshard", shard);
    writeBytes(dir / "shards/site/index.html", "<p>index</p>");
    writeBytes(dir / "shards/notes.txt", "notes\n");
  }

  // Runs the handler; `stream` lets it hand over a file body as the server
  // does, which is then read back through its parts.
  Reply get(const std::string& target, http::verb method = http::verb::get,
            const std::vector<std::pair<http::field, std::string>>& headers = {},
            bool stream = true) {
    http::request<http::string_body> msg{method, target, 11};
    for (const auto& [f, v] : headers) msg.set(f, v);
    std::string path = target.substr(0, target.find('?'));
    std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    std::optional<FileBody> fileBody;
    Request req{msg, path, query, false, stream ? &fileBody : nullptr};
    Reply r;
    serveShardFile(dataDir.empty() ? dir.str() : dataDir, req, r.res);
    r.status = r.res.result_int();
    r.body = r.res.body();
    if (fileBody) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.res[http::field::content_length], std::to_string(fileBody->size()));
      for (const auto& part : fileBody->parts) {
        r.body += part.prefix;
        std::string slice(part.length, '\0');
        auto got = fileBody->file.readAt(slice.data(), slice.size(), part.offset);
        EXPECT_TRUE(got.ok());
        if (got) {
          EXPECT_EQ(*got, part.length);
        }
        r.body += slice;
      }
      r.body += fileBody->suffix;
      if (!fileBody->loaded.empty()) {
        EXPECT_EQ(fileBody->loaded, r.body) << target;  // the same bytes, read already
      }
      loaded = fileBody->loaded;
    }
    return r;
  }

  TempDir dir;
  std::string dataDir;  // dir when empty
  std::string shard;
  std::string loaded;  // the last file body's bytes read already
};

TEST_F(ShardServing, RepliesInOrder) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;      // nullptr: not checked
    const char* location;  // nullptr: none expected
  } cases[] = {
      {"/shards/", 404, "404 page not found\n", nullptr},
      {"/shards/missing.narvshard", 404, "404 page not found\n", nullptr},
      {"/shards/ckpt/a.narvshard/x", 404, "404 page not found\n", nullptr},
      {"/shards/..\\config.json", 404, "404 page not found\n", nullptr},
      {"/shards/C:\\x", 404, "404 page not found\n", nullptr},
      // The cleaned path is fine, the URL path is not.
      {"/shards/ckpt\\..\\ckpt\\a.narvshard", 400, "invalid URL path\n", nullptr},
      {"/shards/ckpt/index.html", 301, "", "./"},
      {"/shards/ckpt/index.html?v=2", 301, "", "./?v=2"},
      {"/shards/ckpt", 301, "", "/shards/ckpt/"},
      {"/shards/ckpt?x=1", 301, "", "/shards/ckpt/?x=1"},
      {"/shards/site/", 200, "<p>index</p>", nullptr},
      {"/shards/ckpt/", 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a.narvshard\">a.narvshard</a>\n</pre>\n",
       nullptr},
      {"/shards/ckpt\\", 301, "", "/shards/ckpt%5C/"},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    auto location = r.res.find(http::field::location);
    if (c.location) {
      ASSERT_NE(location, r.res.end()) << c.target;
      EXPECT_EQ(location->value(), c.location) << c.target;
    } else {
      EXPECT_EQ(location, r.res.end()) << c.target;
    }
    if (c.status >= 400) {
      EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.res["X-Content-Type-Options"], "nosniff") << c.target;
    }
  }
}

TEST_F(ShardServing, TypesAndWholeFiles) {
  for (bool stream : {true, false}) {
    Reply r = get("/shards/ckpt/a.narvshard", http::verb::get, {}, stream);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, shard);
    EXPECT_EQ(r.res[http::field::content_type], "application/octet-stream");
    EXPECT_EQ(r.res[http::field::accept_ranges], "bytes");
    EXPECT_TRUE(parseHttpDate(r.res[http::field::last_modified]).has_value());
  }
  EXPECT_EQ(get("/shards/notes.txt").res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(get("/shards/site/").res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get("/shards/ckpt/").res[http::field::content_type], "text/html; charset=utf-8");
  writeBytes(dir / "shards/empty.narvshard", "");
  Reply empty =
      get("/shards/empty.narvshard", http::verb::get, {{http::field::range, "bytes=0-10"}});
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.res[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(ShardServing, Ranges) {
  struct Case {
    http::verb method;
    const char* range;
    unsigned status;
    const char* contentRange;
    std::size_t from, length;  // the body as a slice of the shard (single range or whole)
  } cases[] = {
      {http::verb::get, "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {http::verb::get, "bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {http::verb::get, "bytes=995-", 206, "bytes 995-999/1000", 995, 5},
      {http::verb::head, "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {http::verb::post, "bytes=0-99", 200, "", 0, 1000},
      {http::verb::get, "bytes=0-999,0-999", 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    Reply r = get("/shards/ckpt/a.narvshard", c.method, {{http::field::range, c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.res[http::field::content_range], c.contentRange) << c.range;
    EXPECT_EQ(r.body, shard.substr(c.from, c.length)) << c.range;
  }

  for (const char* bad : {"bytes=1000-", "bytes=x"}) {
    Reply r = get("/shards/ckpt/a.narvshard", http::verb::get, {{http::field::range, bad}});
    EXPECT_EQ(r.status, 416u) << bad;
    EXPECT_EQ(r.res[http::field::content_range], "bytes */1000") << bad;
    EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8") << bad;
  }
  EXPECT_EQ(
      get("/shards/ckpt/a.narvshard", http::verb::get, {{http::field::range, "bytes=1000-"}}).body,
      "invalid range: failed to overlap\n");
}

TEST_F(ShardServing, MultipartRanges) {
  for (bool stream : {true, false}) {
    Reply r = get("/shards/ckpt/a.narvshard", http::verb::get,
                  {{http::field::range, "bytes=0-9,-5"}}, stream);
    ASSERT_EQ(r.status, 206u);
    std::string type(r.res[http::field::content_type]);
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    std::string b = type.substr(prefix.size());
    EXPECT_GE(b.size(), 20u);
    auto part = [&](const char* range, std::size_t from, std::size_t length) {
      std::string text = "--";
      text += b;
      text += "\r\nContent-Type: application/octet-stream\r\nContent-Range: ";
      text += range;
      text += "\r\n\r\n";
      text += shard.substr(from, length);
      text += "\r\n";
      return text;
    };
    std::string want = part("bytes 0-9/1000", 0, 10);
    want += part("bytes 995-999/1000", 995, 5);
    want += "--";
    want += b;
    want += "--\r\n";
    EXPECT_EQ(r.body, want);
    if (stream) {
      EXPECT_EQ(r.res[http::field::content_length], std::to_string(want.size()));
    }
  }
}

TEST_F(ShardServing, ConditionalReplies) {
  std::string lastModified(get("/shards/ckpt/a.narvshard").res[http::field::last_modified]);
  struct Case {
    http::verb method;
    http::field field;
    std::string value;
    unsigned status;
  } cases[] = {
      {http::verb::get, http::field::if_modified_since, lastModified, 304},
      {http::verb::head, http::field::if_modified_since, lastModified, 304},
      {http::verb::get, http::field::if_modified_since, "Thu, 01 Jan 1970 00:00:01 GMT", 200},
      {http::verb::get, http::field::if_none_match, "*", 304},
      {http::verb::put, http::field::if_none_match, "*", 412},
      {http::verb::get, http::field::if_match, "\"v1\"", 412},
      {http::verb::get, http::field::if_match, "*", 200},
      {http::verb::get, http::field::if_unmodified_since, "Thu, 01 Jan 1970 00:00:01 GMT", 412},
  };
  for (const auto& c : cases) {
    Reply r = get("/shards/ckpt/a.narvshard", c.method, {{c.field, c.value}});
    EXPECT_EQ(r.status, c.status) << c.value;
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.res.count(http::field::content_type), 0u);
      EXPECT_EQ(r.res[http::field::last_modified], lastModified);
    }
  }
  // If-Range: the same date keeps the range, another sends the whole file.
  Reply same = get("/shards/ckpt/a.narvshard", http::verb::get,
                   {{http::field::range, "bytes=0-9"}, {http::field::if_range, lastModified}});
  EXPECT_EQ(same.status, 206u);
  Reply stale = get("/shards/ckpt/a.narvshard", http::verb::get,
                    {{http::field::range, "bytes=0-9"},
                     {http::field::if_range, "Thu, 01 Jan 1970 00:00:01 GMT"}});
  EXPECT_EQ(stale.status, 200u);
  EXPECT_EQ(stale.body, shard);

  // Dates in every form the header may come in, against a file last changed
  // at 2023-01-02 03:04:05 UTC.
  const std::string file = dir / "shards/ckpt/a.narvshard";
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                             std::chrono::seconds(1672628645))));
  struct DateCase {
    const char* ifModifiedSince;
    unsigned status;
  } dates[] = {
      {"Mon, 02 Jan 2023 03:04:05 GMT", 304},  {"Mon, 02 Jan 2023 03:04:05 UTC", 304},
      {"Monday, 02-Jan-23 03:04:05 UTC", 304}, {"Monday, 02-Jan-23 03:04:05 GMT", 304},
      {"Mon Jan  2 03:04:05 2023", 304},       {"Tuesday, 03-Jan-23 00:00:00 UTC", 304},
      {"Monday, 02-Jan-23 03:04:04 UTC", 200}, {"Mon Jan  2 03:04:04 2023", 200},
      {"Monday, 02-Jan-23 03:04:05 CET", 200},  // a zone not read: no condition
  };
  for (const auto& d : dates) {
    Reply r = get("/shards/ckpt/a.narvshard", http::verb::get,
                  {{http::field::if_modified_since, d.ifModifiedSince}});
    EXPECT_EQ(r.status, d.status) << d.ifModifiedSince;
    EXPECT_EQ(r.res[http::field::last_modified], "Mon, 02 Jan 2023 03:04:05 GMT");
  }
}

TEST_F(ShardServing, SpecialFiles) {
  if (testing::kWindows) GTEST_SKIP() << testing::kNoPosixFiles;
  // A pipe must not block the handler; it is no file to serve.
  ASSERT_TRUE(testing::makeFifo(dir / "shards/pipe"));
  Reply pipe = get("/shards/pipe");
  EXPECT_EQ(pipe.status, 500u);
  EXPECT_EQ(pipe.body, "500 Internal Server Error\n");

  if (!testing::isRoot()) {  // root reads anything
    writeBytes(dir / "shards/locked.narvshard", "x");
    std::filesystem::permissions(dir / "shards/locked.narvshard", std::filesystem::perms::none);
    Reply locked = get("/shards/locked.narvshard");
    EXPECT_EQ(locked.status, 403u);
    EXPECT_EQ(locked.body, "403 Forbidden\n");
  }
}

const char* const kListingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

TEST_F(ShardServing, LinksStayInsideTheShardDirectory) {
  if (!testing::kSymlinks) GTEST_SKIP() << testing::kNoPosixFiles;
  namespace fs = std::filesystem;
  writeBytes(dir / "outside/secret.txt", "secret\n");
  writeBytes(dir / "outside/index.html", "<p>outside</p>");
  writeBytes(dir / "config.json", "{}");
  writeBytes(dir / "shards/site2/keep.txt", "kept\n");
  // Links that leave: relative and absolute, to files and to directories,
  // in the last element and in the middle of a path, and an index page.
  fs::create_symlink("../../outside/secret.txt", dir / "shards/ckpt/out.narvshard");
  fs::create_symlink(dir / "outside/secret.txt", dir / "shards/ckpt/abs.narvshard");
  fs::create_symlink(dir / "outside", dir / "shards/outdir");
  fs::create_symlink("../..", dir / "shards/ckpt/home");
  fs::create_symlink(dir / "outside/index.html", dir / "shards/site2/index.html");
  fs::create_symlink("../nowhere", dir / "shards/ckpt/dangling");
  // Links that stay inside.
  fs::create_symlink("a.narvshard", dir / "shards/ckpt/in.narvshard");
  fs::create_symlink("ckpt", dir / "shards/indir");
  fs::create_symlink("..", dir / "shards/ckpt/up");

  const std::string notFound = "404 page not found\n";
  struct Case {
    const char* target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/shards/ckpt/out.narvshard", 404, notFound},
      {"/shards/ckpt/abs.narvshard", 404, notFound},
      {"/shards/outdir/secret.txt", 404, notFound},
      {"/shards/outdir/", 404, notFound},
      {"/shards/outdir", 404, notFound},  // not even the redirect to "outdir/"
      {"/shards/ckpt/home/config.json", 404, notFound},
      {"/shards/ckpt/home/", 404, notFound},
      {"/shards/ckpt/dangling", 404, notFound},
      {"/shards/ckpt/in.narvshard", 200, shard},
      {"/shards/indir/a.narvshard", 200, shard},
      {"/shards/ckpt/up/notes.txt", 200, "notes\n"},
      {"/shards/indir/", 200,
       std::string(kListingHead) + "<a href=\"a.narvshard\">a.narvshard</a>\n"
                                   "<a href=\"in.narvshard\">in.narvshard</a>\n"
                                   "<a href=\"up/\">up/</a>\n</pre>\n"},
      // The index page that leads outside is as good as missing: the
      // listing, without it.
      {"/shards/site2/", 200,
       std::string(kListingHead) + "<a href=\"keep.txt\">keep.txt</a>\n</pre>\n"},
  };
  auto check = [&](const Case& c) {
    for (http::verb method : {http::verb::get, http::verb::head}) {
      Reply r = get(c.target, method);
      EXPECT_EQ(r.status, c.status) << c.target;
      if (method == http::verb::get) {
        EXPECT_EQ(r.body, c.body) << c.target;
      }
      if (c.status == 404) {
        EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8") << c.target;
        EXPECT_EQ(r.res.count(http::field::location), 0u) << c.target;
      }
    }
  };
  for (const auto& c : cases) check(c);

  // A data directory reached through a link of its own: what stays inside
  // its real shard directory is served, what leaves it is not.
  fs::create_symlink(dir.str(), dir / "linked-home");
  dataDir = dir / "linked-home";
  for (const auto& c : cases) check(c);
  // Likewise a data directory given with "." and ".." elements.
  dataDir = dir / "outside/../.";
  for (const auto& c : cases) check(c);
}

TEST_F(ShardServing, DeviceNamesAreNeverOpened) {
  // Names that open a device on Windows, in any directory and with any
  // extension, get the reply of a failed open on every platform. Here they
  // are ordinary files that would be served; on Windows they cannot exist.
  struct Case {
    const char* target;
    const char* file;  // created below the shard directory; nullptr: none
    unsigned status;
  } cases[] = {
      {"/shards/CON", "CON", 500},
      {"/shards/ckpt/CON.narvshard", "ckpt/CON.narvshard", 500},
      {"/shards/ckpt/nul.txt", "ckpt/nul.txt", 500},
      {"/shards/ckpt/aux .x", "ckpt/aux .x", 500},
      {"/shards/ckpt/Com1", "ckpt/Com1", 500},
      {"/shards/ckpt/lpt9.narvshard.", "ckpt/lpt9.narvshard.", 500},
      {"/shards/ckpt/prn..", "ckpt/prn..", 500},
      {"/shards/ckpt/CONIN$", "ckpt/CONIN$", 500},
      {"/shards/nul/a.narvshard", "nul/a.narvshard", 500},  // a directory element
      {"/shards/Aux", "Aux/a.narvshard", 500},              // no redirect to "Aux/"
      {"/shards/ckpt\\.\\con", "ckpt/con", 500},            // after cleaning
      {"/shards/NUL/missing", nullptr, 500},                // nothing is looked up
      // Not device names.
      {"/shards/ckpt/CONSOLE.narvshard", "ckpt/CONSOLE.narvshard", 200},
      {"/shards/ckpt/COM0", "ckpt/COM0", 200},
      {"/shards/ckpt/COM10", "ckpt/COM10", 200},
      {"/shards/ckpt/a.con", "ckpt/a.con", 200},
      {"/shards/ckpt/...", "ckpt/...", 200},
      {"/shards/ckpt/missing.narvshard", nullptr, 404},
      // Earlier rules come first and open nothing either.
      {"/shards/CON/index.html", nullptr, 301},
      {"/shards/a\\..\\CON", nullptr, 400},
      {"/shards/C:\\CON", nullptr, 404},
  };
  for (const auto& c : cases) {
    if (c.file && !testing::kWindows) writeBytes(dir / (std::string("shards/") + c.file), "x");
  }
  for (const auto& c : cases) {
    if (c.file && testing::kWindows && c.status == 200) continue;  // not created there
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 500) {
      EXPECT_EQ(r.body, "500 Internal Server Error\n") << c.target;
      EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.res["X-Content-Type-Options"], "nosniff") << c.target;
    }
  }
}

TEST_F(ShardServing, DataDirectoryOutsideTheCodePage) {
  // A home below a user name that the Windows code page may lack. A data
  // directory with a "." element takes the path library's join.
  for (std::string sub : {"Jos\xC3\xA9/data", "\xE9\x99\xB3\xE5\xB0\x8F\xE6\x98\x8E/./data"}) {
    dataDir = dir.str() + "/" + sub;
    writeBytes(dataDir + "/shards/ckpt/a.narvshard", shard);
    Reply file = get("/shards/ckpt/a.narvshard");
    EXPECT_EQ(file.status, 200u) << sub;
    EXPECT_EQ(file.body, shard) << sub;
    writeBytes(dataDir + "/shards/ckpt/\xC3\xB1.narvshard", "x");
    Reply listing = get("/shards/ckpt/");
    EXPECT_EQ(listing.status, 200u) << sub;
    EXPECT_NE(listing.body.find(">\xC3\xB1.narvshard</a>"), std::string::npos) << listing.body;
    EXPECT_EQ(get("/shards/ckpt/\xC3\xB1.narvshard").body, "x") << sub;
  }
}

// A small file that goes out whole is read at once (header and body then
// leave in one write); anything else is sent from the file.
TEST_F(ShardServing, SmallWholeFilesAreReadAtOnce) {
  const std::string big(32 * 1024 + 1, 'b');
  writeBytes(dir / "shards/ckpt/big.narvshard", big);
  writeBytes(dir / "shards/ckpt/limit.narvshard", std::string(32 * 1024, 'l'));
  writeBytes(dir / "shards/ckpt/empty.narvshard", "");
  using Headers = std::vector<std::pair<http::field, std::string>>;
  struct Case {
    const char* target;
    http::verb method;
    Headers headers;
    bool readAtOnce;
  } cases[] = {
      {"/shards/ckpt/a.narvshard", http::verb::get, {}, true},
      {"/shards/notes.txt", http::verb::get, {}, true},  // its type from the name
      {"/shards/ckpt/limit.narvshard", http::verb::get, {}, true},
      {"/shards/site/", http::verb::get, {}, true},  // the index page
      {"/shards/ckpt/a.narvshard", http::verb::post, {}, true},
      {"/shards/ckpt/big.narvshard", http::verb::get, {}, false},
      {"/shards/ckpt/empty.narvshard", http::verb::get, {}, false},
      {"/shards/ckpt/a.narvshard", http::verb::head, {}, false},
      {"/shards/ckpt/a.narvshard", http::verb::get, {{http::field::range, "bytes=0-9"}}, false},
      {"/shards/ckpt/a.narvshard",
       http::verb::get,
       {{http::field::range, "bytes=0-9,20-29"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = get(c.target, c.method, c.headers);
    EXPECT_EQ(r.status / 100, 2u);
    EXPECT_EQ(!loaded.empty(), c.readAtOnce);
  }
  // The type of a file without a known extension comes from the bytes read.
  writeBytes(dir / "shards/ckpt/page.narvshard", "<html><p>x</p>");
  Reply page = get("/shards/ckpt/page.narvshard");
  EXPECT_EQ(loaded, "<html><p>x</p>");
  EXPECT_EQ(page.res[http::field::content_type], "text/html; charset=utf-8");
}

// The shard directory replaced between requests, as a restore from backup
// would: the files of the new one are served.
TEST_F(ShardServing, ShardDirectoryReplacedBetweenRequests) {
  EXPECT_EQ(get("/shards/ckpt/a.narvshard").body, shard);
  std::filesystem::rename(dir / "shards", dir / "shards-old");
  EXPECT_EQ(get("/shards/ckpt/a.narvshard").status, 404u);
  writeBytes(dir / "shards/ckpt/a.narvshard", "replaced");
  EXPECT_EQ(get("/shards/ckpt/a.narvshard").body, "replaced");
  if (!testing::kSymlinks) return;
  // Now a link to a directory elsewhere: its files are inside.
  std::filesystem::rename(dir / "shards", dir / "shards-new");
  std::filesystem::create_directory_symlink(dir / "shards-old", dir / "shards");
  EXPECT_EQ(get("/shards/ckpt/a.narvshard").body, shard);
}

TEST_F(ShardServing, FileKeepsItsContentAcrossRename) {
  if (testing::underWine()) GTEST_SKIP() << testing::kNoRenameOverOpenFile;
  std::optional<FileBody> fileBody;
  http::request<http::string_body> msg{http::verb::get, "/shards/ckpt/a.narvshard", 11};
  Request req{msg, "/shards/ckpt/a.narvshard", "", false, &fileBody};
  Response res;
  serveShardFile(dir.str(), req, res);
  ASSERT_TRUE(fileBody.has_value());
  // The sync cycle replaces the file after the reply was prepared.
  writeBytes(dir / "shards/ckpt/a.narvshard.tmp", std::string(1000, 'z'));
  // Replaced as the program replaces files (a rename over the served name).
  auto renamed =
      platform::renameReplacing(platform::pathToUtf8(dir / "shards/ckpt/a.narvshard.tmp"),
                                platform::pathToUtf8(dir / "shards/ckpt/a.narvshard"));
  ASSERT_TRUE(renamed) << renamed.error().message();
  std::string sent(1000, '\0');
  auto got = fileBody->file.readAt(sent.data(), sent.size(), 0);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(*got, 1000u);
  EXPECT_EQ(sent, shard);
}

}  // namespace
}  // namespace narv::web
