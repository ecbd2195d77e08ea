/*
 * Follows a shard manifest from its hashes and ids, through the files buildManifest writes, to its
 * JSON form and the two ways of reading it back. sampleManifest feeds the layout, null-list,
 * round-trip and shardwise tests, so a change to its values also changes the exact JSON texts
 * expected below. In the shardwise tests json::decode is the reference: the reader passes shards
 * to a callback along with their offsets, and shardAt must find the same shard again from such an
 * offset.
 */
#include "shards/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "json/json.h"
#include "test_platform.h"
#include "test_util.h"
#include "tools/build_manifest.h"

namespace narv::shards {
namespace {

// SHA-256 of "a" .. "e", the leaves of the Merkle cases.
const std::string kA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
const std::string kB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
const std::string kC = "2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6";
const std::string kD = "18ac3e7343f016890c510e93f935261169d9e3f565436429830faf0934f4f8e4";
const std::string kE = "3f79bb7b435b05321651daefd374cdc681dc06faa65e374e38337b88ca046dea";

// Changes just a to f, so the result is the same hash in different spelling.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Nodes are joined as decoded bytes, not as hex text, which is why case makes no difference. Five
// leaves shrink to three nodes (AB, CD, EE), then to two (ABCD, EEEE), then to the root, so the
// odd node is doubled twice. A lone hash is not hashed again but is still decoded and re-encoded:
// "abzz01" stops at "zz" and comes back as "ab". The empty list gives the SHA-256 of no bytes.
TEST(MerkleRoot, Table) {
  // Roots worked out with an independent SHA-256 tool.
  const struct {
    const char* name;
    std::vector<std::string> hashes;
    std::string root;
  } kCases[] = {
      {"empty input", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"one hash is its own root", {kA}, kA},
      {"one upper-case hash comes back in lower case", {upper(kA)}, kA},
      {"two", {kA, kB}, "e5a01fee14e0ed5c48714f22180f25ad8365b53f9779f79dc4a3d7e93963f94a"},
      {"two in upper case",
       {upper(kA), upper(kB)},
       "e5a01fee14e0ed5c48714f22180f25ad8365b53f9779f79dc4a3d7e93963f94a"},
      {"three: sha(sha(A|B)|sha(C|C))",
       {kA, kB, kC},
       "d31a37ef6ac14a2db1470c4316beb5592e6afd4465022339adafda76a18ffabe"},
      {"three in mixed case",
       {kA, upper(kB), kC},
       "d31a37ef6ac14a2db1470c4316beb5592e6afd4465022339adafda76a18ffabe"},
      {"five: the odd node pairs with itself on two levels",
       {kA, kB, kC, kD, kE},
       "dd14d0ba516bb654a3052b76f051db026f4e322d0be081468fab99440f9e7305"},
      {"order counts: B, A, C",
       {kB, kA, kC},
       "b1da020d217b348265d6578cdfe4cc717bb79b5deaffce7fc167180e9e1ec8c6"},
      {"one invalid hex string decodes up to the first bad pair", {"abzz01"}, "ab"},
      {"odd length drops the last digit", {"abc"}, "ab"},
      {"a bad pair inside a longer list",
       {"abzz", kB},
       "c26c09142b7bc8f47c3ba27197d7d5b4448e0d78d088dd47b51eeaae6e150c0e"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(merkleRootHashes(c.hashes), c.root) << c.name;
  }
}

// Six digits is a minimum width, not a limit: index 1000000 keeps its seven digits. From there on,
// ids no longer sort as text in index order, since "1000000-" comes before "999999-".
TEST(ShardID, IndexIsZeroPaddedToSixDigitsAndTheHashCutTo16) {
  const struct {
    std::int64_t index;
    std::string want;
  } kCases[] = {
      {0, "000000-ca978112ca1bbdca"},
      {5, "000005-ca978112ca1bbdca"},
      {999999, "999999-ca978112ca1bbdca"},
      {1000000, "1000000-ca978112ca1bbdca"},
  };
  for (const auto& c : kCases) EXPECT_EQ(shardID(c.index, kA), c.want) << c.index;
}

TEST(BuildManifest, OneFileSourceAbc) {
  narv::testing::TempDir dir;
  const std::string source = dir / "abc";
  ASSERT_TRUE(writeFile(source, "abc", 0644).ok());
  const std::string output = dir / "out";

  ::testing::internal::CaptureStdout();
  // The chunk size of 0 selects the default, which the manifest records as 268435456 bytes (256
  // MiB). The three-byte source therefore fits in one shard.
  auto r = tools::buildManifest(source, output, "m", "ck", 0, "STABLE");
  // The capture ends before the assertion below, because a failing ASSERT leaves the test at once
  // and would leave stdout captured.
  const std::string line = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().message();

  // SHA-256 of "abc". It serves as both the shard hash and the Merkle root, because a single leaf
  // is its own root.
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string manifestPath = narv::testing::nativePath(dir / "out/manifest-ck.json");
  EXPECT_EQ(line, std::string("manifest=")
                      .append(manifestPath)
                      .append(" shards=1 bytes=3 merkle=")
                      .append(sha)
                      .append("\n"));

  auto text = readFile(manifestPath);
  ASSERT_TRUE(text.ok()) << text.error().message();
  Manifest m;
  ASSERT_TRUE(json::decode(*text, m).ok());
  EXPECT_EQ(m.schema, "NARV_SHARD_MANIFEST_V1");
  EXPECT_EQ(m.modelID, "m");
  EXPECT_EQ(m.checkpointID, "ck");
  EXPECT_EQ(m.state, "STABLE");
  EXPECT_EQ(m.hashAlgorithm, "sha256");
  EXPECT_EQ(m.chunkSize, 268435456);
  EXPECT_EQ(m.totalBytes, 3);
  EXPECT_EQ(m.shardCount, 1);
  EXPECT_EQ(m.merkleRootSHA256, sha);
  ASSERT_EQ(m.shards.size(), 1u);
  const Shard& s = m.shards[0];
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(s.id, "000000-ba7816bf8f01cfea");
  // The source is itself a file and not a directory, so its recorded name is "." and not "abc".
  EXPECT_EQ(s.sourceFile, ".");
  EXPECT_EQ(s.sourceOffset, 0);
  EXPECT_EQ(s.size, 3);
  EXPECT_EQ(s.sha256, sha);
  EXPECT_TRUE(s.urls.empty());

  // The shard lies under shards/, then the checkpoint id, and is named by its shard id. It holds
  // the bare chunk with no header, so hashing the file gives the recorded sha256.
  auto shard = readFile(dir / "out/shards/ck/000000-ba7816bf8f01cfea.narvshard");
  ASSERT_TRUE(shard.ok()) << shard.error().message();
  EXPECT_EQ(*shard, "abc");
}

// The sizes are 2^62 and the largest int64. Both must come back as an error value that names the
// size asked for, even though the source has just three bytes.
TEST(BuildManifest, ChunkSizesThatCannotBeAllocatedAreAnError) {
  narv::testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "abc", "abc", 0644).ok());
  for (std::int64_t size : {std::int64_t{1} << 62, std::int64_t{0x7fffffffffffffff}}) {
    auto r = tools::buildManifest(dir / "abc", dir / "out", "m", "ck", size, "PRIMORN");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().message(),
        std::string("cannot allocate a chunk of ").append(std::to_string(size)).append(" bytes"));
  }
}

// The numbers agree with one another: two pieces of one source file, 256 bytes at offset 0 and 44
// at offset 256, make up the 300 total bytes with a chunk size of 256. The file name and first URL
// contain '<', '>' and '&' to exercise JSON escaping. The second shard has no URLs, to show how an
// empty list is written.
Manifest sampleManifest() {
  Manifest m;
  m.schema = "NARV_SHARD_MANIFEST_V1";
  m.modelID = "grok-1-314b";
  m.checkpointID = "ck-1";
  m.state = "CANDIDATE";
  m.hashAlgorithm = "sha256";
  m.chunkSize = 256;
  m.totalBytes = 300;
  m.shardCount = 2;
  m.merkleRootSHA256 = "00ff";
  m.createdAt = "2024-05-01T10:20:30.5Z";
  Shard a;
  a.index = 0;
  a.id = "000000-ca978112ca1bbdca";
  a.sourceFile = "dir/a<b>.bin";
  a.sourceOffset = 0;
  a.size = 256;
  a.sha256 = kA;
  a.urls = {"https://x.example/a?p=1&q=2", "https://y.example/a"};
  Shard b;
  b.index = 1;
  b.id = "000001-3e23e8160039594a";
  b.sourceFile = "dir/a<b>.bin";
  b.sourceOffset = 256;
  b.size = 44;
  b.sha256 = kB;
  m.shards = {a, b};
  return m;
}

TEST(ManifestJson, FileLayout) {
  auto text = json::encode(sampleManifest(), json::Style::Indented);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "schema": "NARV_SHARD_MANIFEST_V1",
  "model_id": "grok-1-314b",
  "checkpoint_id": "ck-1",
  "state": "CANDIDATE",
  "hash_algorithm": "sha256",
  "chunk_size": 256,
  "total_bytes": 300,
  "shard_count": 2,
  "merkle_root_sha256": "00ff",
  "created_at": "2024-05-01T10:20:30.5Z",
  "shards": [
    {
      "index": 0,
      "id": "000000-ca978112ca1bbdca",
      "source_file": "dir/a\u003cb\u003e.bin",
      "source_offset": 0,
      "size": 256,
      "sha256": "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
      "urls": [
        "https://x.example/a?p=1\u0026q=2",
        "https://y.example/a"
      ]
    },
    {
      "index": 1,
      "id": "000001-3e23e8160039594a",
      "source_file": "dir/a\u003cb\u003e.bin",
      "source_offset": 256,
      "size": 44,
      "sha256": "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"
    }
  ]
})");
}

// Clearing the list leaves shardCount at 2, and the compact text below still shows 2: encoding
// writes the count as stored and does not derive it from the list.
TEST(ManifestJson, NoShardsIsNull) {
  Manifest m = sampleManifest();
  m.shards.clear();
  auto text = json::encode(m, json::Style::Indented);
  ASSERT_TRUE(text.ok());
  const std::string tail = R"(  "created_at": "2024-05-01T10:20:30.5Z",
  "shards": null
})";
  // Without this check a shorter text would make the unsigned subtraction below wrap around, and
  // substr would throw instead of the test failing plainly.
  ASSERT_GE(text->size(), tail.size());
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
  EXPECT_EQ(*json::encode(m),
            std::string(R"({"schema":"NARV_SHARD_MANIFEST_V1","model_id":"grok-1-314b",)")
                .append(R"("checkpoint_id":"ck-1","state":"CANDIDATE",)")
                .append(R"("hash_algorithm":"sha256","chunk_size":256,)")
                .append(R"("total_bytes":300,"shard_count":2,)")
                .append(R"("merkle_root_sha256":"00ff",)")
                .append(R"("created_at":"2024-05-01T10:20:30.5Z","shards":null})"));
}

TEST(ManifestJson, RoundTrip) {
  const Manifest m = sampleManifest();
  auto text = json::encode(m, json::Style::Indented);
  ASSERT_TRUE(text.ok());
  Manifest back;
  ASSERT_TRUE(json::decode(*text, back).ok());
  EXPECT_EQ(*json::encode(back, json::Style::Indented), *text);
  ASSERT_EQ(back.shards.size(), 2u);
  EXPECT_EQ(back.shards[0].urls, m.shards[0].urls);
  EXPECT_EQ(back.shards[1].sourceOffset, 256);
}

// Holds at both levels, for members of the manifest and of a shard. Only case is ignored: the
// underscores are still there in each spelling.
TEST(ManifestJson, MemberNamesMatchWithoutRegardToCase) {
  Manifest m;
  auto r = json::decode(R"({"CHECKPOINT_ID":"ck","Chunk_Size":64,"Merkle_Root_SHA256":"ab",
      "SHARDS":[{"ID":"000000-x","Size":5,"SHA256":"cd","Source_File":"f","URLS":["u"]}]})",
                        m);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(m.checkpointID, "ck");
  EXPECT_EQ(m.chunkSize, 64);
  EXPECT_EQ(m.merkleRootSHA256, "ab");
  ASSERT_EQ(m.shards.size(), 1u);
  EXPECT_EQ(m.shards[0].id, "000000-x");
  EXPECT_EQ(m.shards[0].size, 5);
  EXPECT_EQ(m.shards[0].sha256, "cd");
  EXPECT_EQ(m.shards[0].sourceFile, "f");
  EXPECT_EQ(m.shards[0].urls, std::vector<std::string>{"u"});
}

// The message names the innermost type and the JSON member, so a bad size inside the list is
// reported as Shard.size with no index. Numbers are quoted as written, and 2.0 is refused for an
// integer although its value is whole. A document of the wrong kind has no member to name, hence
// "value of type Manifest".
TEST(ManifestJson, WrongTypesFail) {
  const struct {
    const char* doc;
    const char* error;
  } kCases[] = {
      {R"({"chunk_size":"64"})",
       "json: cannot unmarshal string into field Manifest.chunk_size of type int64"},
      {R"({"total_bytes":1.5})",
       "json: cannot unmarshal number 1.5 into field Manifest.total_bytes of type int64"},
      {R"({"shards":[{"size":"5"}]})",
       "json: cannot unmarshal string into field Shard.size of type int64"},
      {R"({"shards":[{"source_offset":2.0}]})",
       "json: cannot unmarshal number 2.0 into field Shard.source_offset of type int64"},
      {R"({"shards":[{"sha256":7}]})",
       "json: cannot unmarshal number 7 into field Shard.sha256 of type string"},
      {R"({"shards":{}})",
       "json: cannot unmarshal object into field Manifest.shards of type array"},
      {R"([])", "json: cannot unmarshal array into value of type Manifest"},
  };
  for (const auto& c : kCases) {
    Manifest m;
    auto r = json::decode(c.doc, m);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().message(), c.error) << c.doc;
  }
}

// The sync cycle reads manifests shard by shard; what it reads must be what
// json::decode reads, entry for entry, and fail with the same message.
TEST(ManifestShardwise, ReadsWhatDecodeReads) {
  // No expected results are listed, since json::decode supplies them; a new case needs just its
  // text.
  std::vector<std::string> docs = {
      *json::encode(sampleManifest(), json::Style::Indented),
      *json::encode(sampleManifest()),
      R"({"CHECKPOINT_ID":"ck","SHARDS":[{"ID":"000000-x","Size":5,"URLS":["u",null]},null,{}]})",
      // A later list replaces an earlier one; a folded name yields to the exact one
      // wherever it stands, and null leaves the list as it was.
      R"({"shards":[{"id":"a"}],"shards":[{"id":"b"},{"id":"c"}]})",
      R"({"Shards":[{"id":"folded"}],"shards":[{"id":"exact"}],"SHARDS":[{"id":7}]})",
      R"({"Shards":[{"id":"folded"}],"shards":null})",
      R"({"shards":[{"id":"kept"}],"shards":null,"checkpoint_id":"ck"})",
      R"({"shards":null})",
      R"({"shards":[]})",
      R"({"shards":[{"id":"a","ID":"b","Id":"c"},{"Id":"d","iD":"e"}]})",
      R"({"shards":[{"id":"a","size":-5,"junk":[[[{"id":"no"}]]],"urls":[]}]})",
      // Errors: the first in document order, syntax before everything.
      R"({"shards":[{"size":"5"}]})",
      R"({"shards":[{"id":"a"},{"urls":"u"}]})",
      R"({"shards":[{"urls":[5]}]})",
      R"({"shards":{}})",
      R"({"shards":[[]]})",
      R"({"shards":[5]})",
      R"({"shards":"x"})",
      R"({"chunk_size":"64","shards":[]})",
      R"({"shards":[{"size":"5"}],"x":[1 2]})",
      R"({"shards":[{"id":"a"})",
      R"([])",
      " null ",
      "",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 100));
    Manifest decoded;
    auto tree = json::decode(doc, decoded);

    Manifest header;
    std::vector<std::size_t> offsets;
    int lists = 0;
    auto read = readManifestShardwise(
        doc, header,
        [&] {
          // A new list replaces the one before it, so offsets gathered so far must be dropped, or
          // shards of both lists would be mixed.
          ++lists;
          offsets.clear();
        },
        [&](Shard&& shard, std::size_t offset) -> Result<void> {
          // The offset alone must be enough to read this shard again from the same text, with the
          // same result as the one handed over.
          auto again = shardAt(doc, offset);
          EXPECT_TRUE(again.ok());
          // A plain if, because ASSERT macros need a function returning void and this lambda
          // returns a Result.
          if (again.ok()) {
            EXPECT_EQ(*json::encode(*again), *json::encode(shard));
          }
          offsets.push_back(offset);
          return {};
        });
    // If the two disagree, exactly one has failed, and the message printed is taken from that one.
    ASSERT_EQ(read.ok(), tree.ok()) << (tree.ok() ? read : tree).error().message();
    if (!tree.ok()) {
      EXPECT_EQ(read.error().message(), tree.error().message());
      continue;
    }
    // The header comes back without shards, as they went to the callback. Reading them again
    // through the saved offsets rebuilds the full manifest for the comparison with the decoded
    // one.
    EXPECT_TRUE(header.shards.empty());
    for (std::size_t offset : offsets) header.shards.push_back(*shardAt(doc, offset));
    EXPECT_EQ(*json::encode(header), *json::encode(decoded));
    // json::decodeStreamed is a third way to read the text and is held to the same result.
    Manifest streamed;
    ASSERT_TRUE(json::decodeStreamed(doc, streamed).ok());
    EXPECT_EQ(*json::encode(streamed), *json::encode(decoded));
    // Each start of a list makes the caller throw away what it gathered, so a successful read may
    // do that at most twice.
    EXPECT_LE(lists, 2);
  }
}

TEST(ManifestShardwise, AnErrorOfTheReaderEndsTheReading) {
  // The fourth shard has a size of the wrong type. The callback stops the reading at the second,
  // so its own error must come back and not the type error further on.
  const std::string doc = R"({"shards":[{"id":"a"},{"id":"b"},{"id":"c"},{"size":"x"}]})";
  Manifest header;
  std::vector<std::string> seen;
  auto r = readManifestShardwise(
      doc, header, [] {},
      [&](Shard&& shard, std::size_t) -> Result<void> {
        seen.push_back(shard.id);
        if (seen.size() == 2) return Error("too many");
        return {};
      });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "too many");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// URLs past the limit are still checked, only not kept.
TEST(ManifestShardwise, URLsPastTheLimitAreCheckedNotKept) {
  // With a limit of 2, shard "a" keeps "1" and "2" of its four entries. The null counts as an
  // entry and reads as an empty string, as the unlimited shardAt below shows.
  const std::string good =
      R"({"shards":[{"id":"a","urls":["1","2","3",null]},{"id":"b","urls":[]}]})";
  Manifest header;
  std::vector<std::vector<std::string>> urls;
  std::vector<std::size_t> offsets;
  auto r = readManifestShardwise(
      good, header, [] {},
      [&](Shard&& shard, std::size_t offset) -> Result<void> {
        urls.push_back(shard.urls);
        offsets.push_back(offset);
        return {};
      },
      2);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(urls, (std::vector<std::vector<std::string>>{{"1", "2"}, {}}));
  // shardAt takes a limit of its own, so URLs dropped in the first reading can still be fetched
  // later through the offset.
  EXPECT_EQ(shardAt(good, offsets[0], 1)->urls, std::vector<std::string>{"1"});
  EXPECT_EQ(shardAt(good, offsets[0])->urls, (std::vector<std::string>{"1", "2", "3", ""}));

  // The bad entry is the fourth, beyond the limit of 2, and must still fail the reading with a
  // type error.
  const std::string bad = R"({"shards":[{"id":"a","urls":["1","2","3",4]}]})";
  auto failed = readManifestShardwise(
      bad, header, [] {}, [](Shard&&, std::size_t) -> Result<void> { return {}; }, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "json: cannot unmarshal number 4 into field Shard.urls of type string");
}

}  // namespace
}  // namespace narv::shards
