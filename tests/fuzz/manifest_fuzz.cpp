// libFuzzer target for manifest decoding. json::decode into a whole Manifest
// is the reference for readManifestShardwise: both accept the same texts with
// the same errors and yield the same manifest, each shard also read again at
// its offset by shardAt; with a cap on URLs, each shard keeps the first ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_target.h"
#include "json/json.h"
#include "shards/manifest.h"

namespace shards = narv::shards;

namespace {

std::string encoded(const shards::Manifest& m) {
  auto text = narv::json::encode(m);
  FUZZ_CHECK(text.ok());
  return *text;
}

std::string encoded(const shards::Shard& s) {
  auto text = narv::json::encode(s);
  FUZZ_CHECK(text.ok());
  return *text;
}

}  // namespace

NARV_FUZZ_TARGET(manifest) {
  const std::string_view text = narv::fuzz::asText(data, size);

  shards::Manifest whole;
  auto reference = narv::json::decode(text, whole);

  for (std::size_t maxURLs : {SIZE_MAX, std::size_t{1}}) {
    shards::Manifest header;
    std::vector<std::pair<shards::Shard, std::size_t>> list;
    auto r = shards::readManifestShardwise(
        text, header, [&] { list.clear(); },
        [&](shards::Shard&& shard, std::size_t offset) -> narv::Result<void> {
          list.emplace_back(std::move(shard), offset);
          return {};
        },
        maxURLs);
    FUZZ_CHECK(r.ok() == reference.ok());
    if (!r.ok()) {
      FUZZ_CHECK(r.error().message() == reference.error().message());
      continue;
    }
    shards::Manifest expected = whole;
    for (auto& shard : expected.shards) {
      if (shard.urls.size() > maxURLs) shard.urls.resize(maxURLs);
    }
    std::vector<std::string> hashes;
    for (const auto& [shard, offset] : list) {
      header.shards.push_back(shard);
      auto again = shards::shardAt(text, offset, maxURLs);
      FUZZ_CHECK(again.ok() && encoded(*again) == encoded(shard));
      hashes.push_back(shard.sha256);
    }
    FUZZ_CHECK(encoded(header) == encoded(expected));
    // A single leaf is its own root; any other root is a SHA-256.
    if (hashes.size() != 1) FUZZ_CHECK(shards::merkleRootHashes(hashes).size() == 64);
  }
  for (const auto& shard : whole.shards) {
    FUZZ_CHECK(shards::shardID(shard.index, shard.sha256).size() >= 7);
  }
  return 0;
}
