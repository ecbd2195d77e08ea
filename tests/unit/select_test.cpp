/*
 * Pins which shards selectShards picks for a node and in what order. Ordinary tiers walk the
 * shards by the hash of node and id and take each one that still fits under the cap, while
 * FULL_WEIGHT keeps manifest order and ignores the cap. The helpers compute the same ranking
 * independently and build manifests in the reverse order, so a result in the wrong order shows.
 * The last test also covers the compact records made by rankShard and thinned by dropRepeatedIds.
 */
#include "shards/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/sha256.h"

namespace narv::shards {
namespace {

// The two ends of the range are used as sizes and caps, where a careless running sum would
// overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

const std::string kNode = "node-7f3a";

std::vector<std::string> ids(const std::vector<Shard>& shards) {
  std::vector<std::string> out;
  out.reserve(shards.size());
  for (const auto& s : shards) out.push_back(s.id);
  return out;
}

// Ids of `n` shards ordered by their rank for `node`: the order in which
// selection walks them.
std::vector<std::string> idsInRankOrder(std::size_t n, const std::string& node) {
  std::vector<std::pair<std::string, std::string>> ranked;
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = std::string("00000").append(std::to_string(i)).append("-shard");
    // The rank is the SHA-256 hex of "node|id". Placed first in the pair, it decides the sort,
    // with the id only as a tie-break.
    ranked.emplace_back(shaHex(std::string(node).append("|").append(id)), id);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(r.second);
  return out;
}

// Shards whose k-th in rank order for kNode has size sizes[k], listed in the
// manifest in reverse rank order so that manifest order and rank order differ.
std::vector<Shard> shardsWithRankedSizes(const std::vector<std::int64_t>& sizes) {
  std::vector<std::string> order = idsInRankOrder(sizes.size(), kNode);
  std::vector<Shard> shards;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    Shard s;
    s.id = order[k];
    s.size = sizes[k];
    s.sha256 = std::string("h").append(std::to_string(k));
    // Inserting at the front reverses the list: with three sizes, rank 0 ends up at position 2.
    shards.insert(shards.begin(), s);
  }
  // Numbered only now, because every insert above shifted the earlier entries.
  for (std::size_t i = 0; i < shards.size(); ++i) shards[i].index = static_cast<std::int64_t>(i);
  return shards;
}

// With sizes 60, 50, 30 and cap 90, 60 is taken, 50 would make 110 and is skipped, and 30 brings
// the sum to exactly 90. A cap of zero or less means no limit, but negative sizes are still left
// out.
TEST(SelectShards, FirstFitInRankOrder) {
  // `take` lists positions in rank order.
  const struct {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::int64_t cap;
    std::vector<std::size_t> take;
  } kCases[] = {
      {"a shard that does not fit is skipped, later ones still fit", {60, 50, 30}, 90, {0, 2}},
      {"the cap is inclusive", {60, 50, 30}, 140, {0, 1, 2}},
      {"one byte under the sum leaves the last out", {60, 50, 30}, 139, {0, 1}},
      {"the first is larger than the cap", {60, 50, 30}, 59, {1}},
      {"only the smallest fits", {60, 50, 30}, 30, {2}},
      {"nothing fits", {60, 50, 30}, 29, {}},
      {"cap zero takes all", {60, 50, 30}, 0, {0, 1, 2}},
      {"negative cap takes all", {60, 50, 30}, -1, {0, 1, 2}},
      {"most negative cap takes all", {60, 50, 30}, kMin, {0, 1, 2}},
      {"zero-size shards always fit", {0, 100, 0}, 10, {0, 2}},
      {"a sum past int64 does not fit", {kMax, 1, 0}, kMax, {0, 2}},
      {"huge sizes after a small one", {1, kMax, kMax}, kMax, {0}},
      // A negative size is never taken and never makes room for others.
      {"negative sizes are never taken", {kMin, -1, 5}, 10, {2}},
      {"a negative size makes no room", {-50, 100}, 60, {}},
      {"a -2 GiB entry lets no 2 GiB one under a 1 GiB cap",
       {-(2LL << 30), 2LL << 30},
       1LL << 30,
       {}},
      {"negative sizes are left out without a cap", {-1, 5}, 0, {1}},
  };
  for (const auto& c : kCases) {
    const std::vector<Shard> shards = shardsWithRankedSizes(c.sizes);
    const std::vector<std::string> order = idsInRankOrder(c.sizes.size(), kNode);
    std::vector<std::string> want;
    want.reserve(c.take.size());
    // Turns rank positions into ids, so the cases need not know how the hashes fall.
    for (std::size_t k : c.take) want.push_back(order[k]);
    // These tiers must all give the same result, the empty and the lowercase one included.
    for (const char* tier : {"LIGHT", "COMPUTE", "", "light"}) {
      EXPECT_EQ(ids(selectShards(shards, kNode, tier, c.cap)), want) << c.name << ", tier " << tier;
    }
  }
}

// The tier name matches in any letter case. The sizes add up to 1140, so a cap of 1 would empty
// the result if it were applied.
TEST(SelectShards, FullWeightKeepsEverythingInManifestOrder) {
  const std::vector<Shard> shards = shardsWithRankedSizes({60, 50, 30, 1000});
  for (const char* tier : {"FULL_WEIGHT", "full_weight", "Full_Weight", "fULL_wEIGHT"}) {
    for (std::int64_t cap : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-5}, kMax}) {
      EXPECT_EQ(ids(selectShards(shards, kNode, tier, cap)), ids(shards)) << tier << " " << cap;
    }
  }
  // Near misses are ordinary tiers: rank order, cap applies.
  const std::vector<std::string> order = idsInRankOrder(4, kNode);
  // The last name has a dotted capital I, which is not an ASCII letter and must not be folded to a
  // plain i.
  for (const char* tier : {"FULL-WEIGHT", "FULLWEIGHT", "FULL_WEIGHT ", " FULL_WEIGHT",
                           "FULL_WEIGHTS", "FULL_WEİGHT"}) {
    // Ranked sizes are 60, 50, 30 and 1000, so a cap of 90 leaves the first and the third.
    EXPECT_EQ(ids(selectShards(shards, kNode, tier, 90)),
              (std::vector<std::string>{order[0], order[2]}))
        << tier;
  }
}

TEST(SelectShards, KeepsWholeRecords) {
  std::vector<Shard> shards = shardsWithRankedSizes({10, 20});
  shards[0].urls = {"https://a.example/x"};
  shards[0].sourceFile = "dir/f.bin";
  shards[0].sourceOffset = 512;
  for (const char* tier : {"FULL_WEIGHT", "LIGHT"}) {
    auto got = selectShards(shards, kNode, tier, 0);
    // Looked up by id because the two tiers may place the record differently.
    auto it =
        std::find_if(got.begin(), got.end(), [&](const Shard& s) { return s.id == shards[0].id; });
    ASSERT_NE(it, got.end()) << tier;
    EXPECT_EQ(it->urls, shards[0].urls) << tier;
    EXPECT_EQ(it->sourceFile, "dir/f.bin") << tier;
    EXPECT_EQ(it->sourceOffset, 512) << tier;
    EXPECT_EQ(it->sha256, shards[0].sha256) << tier;
    EXPECT_EQ(it->index, shards[0].index) << tier;
  }
}

// An empty manifest gives an empty selection on both paths, with and without a cap.
TEST(SelectShards, EmptyList) {
  for (const char* tier : {"FULL_WEIGHT", "LIGHT", "COMPUTE"}) {
    for (std::int64_t cap : {std::int64_t{0}, std::int64_t{100}}) {
      EXPECT_TRUE(selectShards({}, kNode, tier, cap).empty()) << tier << " " << cap;
    }
  }
}

TEST(SelectShards, OrderDependsOnTheNodeAndNotOnTheManifestOrder) {
  std::vector<Shard> shards;
  for (int i = 0; i < 40; ++i) {
    Shard s;
    s.index = i;
    s.id = shardID(i, shaHex(std::to_string(i)));
    s.size = 1;
    shards.push_back(s);
  }
  const auto first = ids(selectShards(shards, kNode, "LIGHT", 0));
  // A second call with the same input must repeat the order exactly.
  EXPECT_EQ(ids(selectShards(shards, kNode, "LIGHT", 0)), first);
  std::vector<Shard> reversed(shards.rbegin(), shards.rend());
  // Neither the manifest order nor the name of an ordinary tier enters the rank.
  EXPECT_EQ(ids(selectShards(reversed, kNode, "COMPUTE", 0)), first);
  // With a cap the same node keeps the same shards.
  EXPECT_EQ(ids(selectShards(reversed, kNode, "LIGHT", 10)),
            std::vector<std::string>(first.begin(), first.begin() + 10));

  const auto other = ids(selectShards(shards, "node-other", "LIGHT", 0));
  EXPECT_NE(other, first);
  // Another node gets the same 40 shards in another order, so nothing is lost or repeated.
  EXPECT_TRUE(std::is_permutation(other.begin(), other.end(), first.begin(), first.end()));
}

// An id listed twice is one shard: taken once, as first listed, so it is
// neither fetched twice nor counted twice against the cap.
TEST(SelectShards, RepeatedIdsCountOnce) {
  // The hash field serves as a label that tells which of the entries with the same id was kept.
  auto shard = [](std::string id, std::int64_t size, std::string sha) {
    Shard s;
    s.id = std::move(id);
    s.size = size;
    s.sha256 = std::move(sha);
    return s;
  };
  // The first "a" and "b" fill a cap of 20 exactly, so counting a repeat would push one of them
  // out. "c" has a negative size and is left out under FULL_WEIGHT too.
  const std::vector<Shard> shards = {shard("a", 10, "first a"), shard("b", 10, "b"),
                                     shard("a", 1, "second a"), shard("a", 10, "third a"),
                                     shard("c", -1, "c")};
  for (const char* tier : {"FULL_WEIGHT", "LIGHT"}) {
    for (std::int64_t cap : {std::int64_t{0}, std::int64_t{20}}) {
      auto got = selectShards(shards, kNode, tier, cap);
      std::vector<std::string> hashes;
      hashes.reserve(got.size());
      for (const auto& s : got) hashes.push_back(s.sha256);
      // Sorted because the tiers return different orders and only the set matters here.
      std::sort(hashes.begin(), hashes.end());
      EXPECT_EQ(hashes, (std::vector<std::string>{"b", "first a"})) << tier << " " << cap;
    }
  }
  // The compact form reports what it left out, in manifest order.
  std::vector<RankedShard> ranked;
  // Takes the first four entries, without "c". The last argument is the manifest position, which
  // dropRepeatedIds reports back.
  for (std::size_t i = 0; i < 4; ++i) {
    ranked.push_back(rankShard(kNode, shards[i].id, shards[i].size, i));
  }
  // Shrinks ranked in place and returns the positions of the second and third "a".
  EXPECT_EQ(dropRepeatedIds(ranked), (std::vector<std::size_t>{2, 3}));
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_TRUE(
      std::is_sorted(ranked.begin(), ranked.end(),
                     [](const RankedShard& x, const RankedShard& y) { return x.rank < y.rank; }));
  // A rank is the digest whose hex form ranks the shard.
  std::vector<std::string> hex;
  hex.reserve(ranked.size());
  for (const auto& r : ranked) hex.push_back(hexEncode(r.rank.data(), r.rank.size()));
  std::vector<std::string> want = {shaHex(kNode + "|a"), shaHex(kNode + "|b")};
  // Which of the two hashes is smaller is not spelled out, so sorting gives the expected order.
  // Hex text sorts like the digest bytes it encodes, so it matches the order by rank.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hex, want);
}

}  // namespace
}  // namespace narv::shards
