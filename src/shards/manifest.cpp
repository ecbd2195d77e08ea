/*
 * Maps shards and manifests to and from JSON, and computes shard ids and the Merkle root. The two
 * records describe the members for whole-value encoding and decoding. The shardwise reader uses
 * the same records but takes over the "shards" list, so that one entry at a time is in memory;
 * shardAt later rereads a single entry from the offset reported for it. Both go through readShard,
 * which keeps their treatment of an entry the same.
 */
#include "shards/manifest.h"

#include <cstdio>

#include "base/hex.h"
#include "crypto/sha256.h"

namespace narv::shards {

namespace {

// How decoding messages name the shard list.
constexpr std::string_view kShardsWhere = "Manifest.shards";
constexpr std::string_view kURLsWhere = "Shard.urls";

// Shard URLs are left out when there are none: written through a custom
// field rather than the plain vector writer.
json::Field<Shard> urlsField() {
  // The member has two readers, one for a parsed value and one for a cursor over the text. Both
  // fill the same vector and report errors under the same name, so a change to one belongs in the
  // other too.
  return json::Field<Shard>{"urls",
                            [](json::Writer& w, const Shard& s) { json::writeValue(w, s.urls); },
                            [](const json::Value& v, Shard& s, std::string_view) {
                              return json::readValue(v, s.urls, kURLsWhere);
                            },
                            [](const Shard& s) { return s.urls.empty(); },
                            [](json::Cursor& c, Shard& s, std::string_view) {
                              return json::readStream(c, s.urls, kURLsWhere);
                            }};
}

// A manifest without shards says "shards": null.
json::Field<Manifest> shardsField() {
  return json::Field<Manifest>{"shards",
                               [](json::Writer& w, const Manifest& m) {
                                 if (m.shards.empty()) {
                                   w.null();
                                 } else {
                                   json::writeValue(w, m.shards);
                                 }
                               },
                               [](const json::Value& v, Manifest& m, std::string_view) {
                                 return json::readValue(v, m.shards, "Manifest.shards");
                               },
                               nullptr,
                               [](json::Cursor& c, Manifest& m, std::string_view) {
                                 return json::readStream(c, m.shards, kShardsWhere);
                               }};
}

// Decodes hex up to the first pair that is not two hex digits.
std::string decodeHexPrefix(std::string_view hex) {
  // Gives the digit's value, or -1 for a character that is not a hex digit.
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // The bound i + 1 drops an unpaired last digit: "a7f" gives the single byte 0xA7 (10 * 16 + 7 =
  // 167).
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

const json::Record<Shard>& Shard::jsonRecord() {
  using json::field;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The language makes this initialisation safe when several threads call at once.
  static const json::Record<Shard> record{"Shard",
                                          {
                                              field("index", &Shard::index),
                                              field("id", &Shard::id),
                                              field("source_file", &Shard::sourceFile),
                                              field("source_offset", &Shard::sourceOffset),
                                              field("size", &Shard::size),
                                              field("sha256", &Shard::sha256),
                                              urlsField(),
                                          }};
  return record;
}

const json::Record<Manifest>& Manifest::jsonRecord() {
  using json::field;
  static const json::Record<Manifest> record{
      "Manifest",
      {
          field("schema", &Manifest::schema),
          field("model_id", &Manifest::modelID),
          field("checkpoint_id", &Manifest::checkpointID),
          field("state", &Manifest::state),
          field("hash_algorithm", &Manifest::hashAlgorithm),
          field("chunk_size", &Manifest::chunkSize),
          field("total_bytes", &Manifest::totalBytes),
          field("shard_count", &Manifest::shardCount),
          field("merkle_root_sha256", &Manifest::merkleRootSHA256),
          field("created_at", &Manifest::createdAt),
          shardsField(),
      }};
  return record;
}

namespace {

// One shard entry (not null) read from the cursor, its URLs after the first
// `maxURLs` checked but not kept.
Result<void> readShard(json::Cursor& c, Shard& shard, std::size_t maxURLs) {
  // Collects into a local vector and moves it into the shard only once the whole list has been
  // read. A list that fails halfway therefore leaves shard.urls as it was, and a second list
  // replaces the first instead of adding to it.
  const std::function<Result<void>(json::Cursor&)> readURLs = [&](json::Cursor& list) {
    std::vector<std::string> urls;
    auto r = json::readArrayItems(list, kURLsWhere, [&](json::Cursor& item) -> Result<void> {
      std::string url;
      // A null URL becomes an empty string and still takes up one of the `maxURLs` places.
      if (item.peek() == json::Value::Kind::Null) {
        item.skip();
      } else if (auto read = json::readStream(item, url, kURLsWhere); !read) {
        return read;
      }
      // The limit is applied after decoding, so a malformed URL beyond it is still an error. With
      // maxURLs = 2 and five URLs, five are read and the first two kept.
      if (urls.size() < maxURLs) urls.push_back(std::move(url));
      return {};
    });
    if (!r) return r;
    shard.urls = std::move(urls);
    return r;
  };
  return json::readStreamWith(c, shard, kShardsWhere, "urls", readURLs);
}

}  // namespace

// Hands decodeStreamed a reader for the "shards" member, which passes each entry on instead of
// storing it. Entries reach `onShard` as they are read, so an error further on in the text can
// follow entries already delivered; the caller can rely on them only after success.
Result<void> readManifestShardwise(
    std::string_view text, Manifest& header, const std::function<void()>& onList,
    const std::function<Result<void>(Shard&& shard, std::size_t offset)>& onShard,
    std::size_t maxURLs) {
  const std::function<Result<void>(json::Cursor&)> readList = [&](json::Cursor& c) {
    // Only an array is announced. Another kind of value still goes to readArrayItems, which
    // decides what becomes of it, but `onList` is not called for it.
    if (c.peek() == json::Value::Kind::Array) onList();
    return json::readArrayItems(c, kShardsWhere, [&](json::Cursor& item) -> Result<void> {
      // Taken before the entry is read, because reading moves the cursor past it.
      const std::size_t offset = item.offset();
      Shard shard;
      // A null entry is delivered as a default Shard rather than skipped, so the entries keep
      // their count and positions.
      if (item.peek() == json::Value::Kind::Null) {
        item.skip();
      } else if (auto r = readShard(item, shard, maxURLs); !r) {
        return r;
      }
      return onShard(std::move(shard), offset);
    });
  };
  return json::decodeStreamed(text, header, "shards", readList);
}

// `offset` has to be one that `onShard` received for this same text. To get the same URLs back,
// pass the same `maxURLs` as well.
Result<Shard> shardAt(std::string_view text, std::size_t offset, std::size_t maxURLs) {
  json::Cursor c(text, offset);
  Shard shard;
  if (c.peek() == json::Value::Kind::Null) return shard;
  if (auto r = readShard(c, shard, maxURLs); !r) return r.error();
  return shard;
}

std::string shardID(std::int64_t index, std::string_view sha256Hex) {
  char prefix[32];
  // Six digits is a minimum width: 42 gives "000042-", while 1234567 gives "1234567-". The longest
  // 64-bit number, with its sign, the dash and the end mark, needs 22 bytes of the 32.
  std::snprintf(prefix, sizeof prefix, "%06lld-", static_cast<long long>(index));
  return std::string(prefix) + std::string(sha256Hex.substr(0, 16));
}

std::string merkleRootHashes(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return shaHex("");
  std::vector<std::string> level;
  level.reserve(hashes.size());
  for (const auto& h : hashes) level.push_back(decodeHexPrefix(h));
  // Each pass halves the level, rounding up: five leaves become 3, then 2, then 1 node. A single
  // leaf skips the loop, so its own hash is the root.
  while (level.size() > 1) {
    std::vector<std::string> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const std::string& left = level[i];
      const std::string& right = i + 1 < level.size() ? level[i + 1] : level[i];
      // Joins raw digest bytes, not their hex text; hashing the hex would give a different root.
      Digest d = sha256(left + right);
      next.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    }
    level = std::move(next);
  }
  return hexEncode(level.front());
}

}  // namespace narv::shards
