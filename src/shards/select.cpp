#include "shards/select.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "crypto/sha256.h"

namespace narv::shards {

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// a + b in `out`, or false when the sum leaves the int64 range.
bool addChecked(std::int64_t a, std::int64_t b, std::int64_t& out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) return false;
  out = a + b;
  return true;
}

}  // namespace

std::vector<Shard> selectShards(const std::vector<Shard>& shards, std::string_view nodeID,
                                std::string_view tier, std::int64_t cap) {
  if (equalsIgnoringAsciiCase(tier, "FULL_WEIGHT")) return shards;

  // Rank once per shard; sort positions rather than whole records.
  std::vector<std::pair<std::string, std::size_t>> ranked;
  ranked.reserve(shards.size());
  std::string key;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    key.assign(nodeID).append("|").append(shards[i].id);
    ranked.emplace_back(shaHex(key), i);
  }
  // Equal ranks only come from equal ids; manifest order settles those.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Shard> taken;
  std::int64_t total = 0;
  for (const auto& [rank, i] : ranked) {
    const Shard& shard = shards[i];
    if (cap <= 0) {
      taken.push_back(shard);
      continue;
    }
    std::int64_t next = 0;
    if (!addChecked(total, shard.size, next) || next > cap) continue;
    total = next;
    taken.push_back(shard);
  }
  return taken;
}

}  // namespace narv::shards
