/*
 * Decides which shards a node keeps by giving each a pseudo-random but repeatable rank made from
 * the node and shard ids. Entries are ranked, sorted with repeated ids removed, then walked in
 * rank order against the cap. selectShards runs these steps over full records; a caller holding
 * only compact entries runs them itself, in the same order. Because the node id is part of the
 * hash, different nodes get different orders over the same manifest.
 */
#include "shards/select.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace narv::shards {

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// a + b in `out`, or false when the sum leaves the int64 range.
bool addChecked(std::int64_t a, std::int64_t b, std::int64_t& out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Tested before adding, since signed overflow is undefined. With a = kMax - 5 and b = 10, a
  // exceeds kMax - 10 and the sum is refused.
  if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) return false;
  out = a + b;
  return true;
}

}  // namespace

RankedShard rankShard(std::string_view nodeID, std::string_view id, std::int64_t size,
                      std::size_t ref) {
  std::string key;
  key.reserve(nodeID.size() + 1 + id.size());
  key.append(nodeID).append("|").append(id);
  return RankedShard{sha256(key), size, ref};
}

std::vector<std::size_t> dropRepeatedIds(std::vector<RankedShard>& ranked) {
  // Equal ranks come only from equal ids; among them the first listed stays.
  std::sort(ranked.begin(), ranked.end(), [](const RankedShard& a, const RankedShard& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.ref < b.ref;
  });
  std::vector<std::size_t> dropped;
  auto kept = ranked.begin();
  for (auto it = ranked.begin(); it != ranked.end(); ++it) {
    // `kept` is one past the last survivor, so the comparison is with that survivor. The first
    // entry is always kept, which makes std::prev valid from the second on.
    if (it != ranked.begin() && it->rank == std::prev(kept)->rank) {
      dropped.push_back(it->ref);
      continue;
    }
    *kept++ = *it;
  }
  ranked.erase(kept, ranked.end());
  // They were gathered in rank order, not in ref order.
  std::sort(dropped.begin(), dropped.end());
  return dropped;
}

std::vector<std::size_t> selectRanked(const std::vector<RankedShard>& ranked, std::string_view tier,
                                      std::int64_t cap) {
  std::vector<std::size_t> taken;
  if (equalsIgnoringAsciiCase(tier, "FULL_WEIGHT")) {
    for (const auto& r : ranked) {
      if (r.size >= 0) taken.push_back(r.ref);
    }
    std::sort(taken.begin(), taken.end());
    return taken;
  }
  std::int64_t total = 0;
  for (const auto& r : ranked) {
    if (r.size < 0) continue;
    if (cap <= 0) {
      taken.push_back(r.ref);
      continue;
    }
    std::int64_t next = 0;
    // `total` changes only when a shard is taken. With cap 10 and sizes 6, 5, 4, the 6 is taken, 5
    // would make 11 and is passed over, and 4 brings the total to exactly 10.
    if (!addChecked(total, r.size, next) || next > cap) continue;
    total = next;
    taken.push_back(r.ref);
  }
  return taken;
}

std::vector<Shard> selectShards(const std::vector<Shard>& shards, std::string_view nodeID,
                                std::string_view tier, std::int64_t cap) {
  // Rank once per shard; sort small entries rather than whole records.
  std::vector<RankedShard> ranked;
  ranked.reserve(shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // Left out before repeats are dropped, so a negative first listing does not displace a later
    // valid one with the same id. `i` remains the position in `shards`.
    if (shards[i].size < 0) continue;
    ranked.push_back(rankShard(nodeID, shards[i].id, shards[i].size, i));
  }
  dropRepeatedIds(ranked);
  std::vector<Shard> taken;
  for (std::size_t ref : selectRanked(ranked, tier, cap)) taken.push_back(shards[ref]);
  return taken;
}

}  // namespace narv::shards
