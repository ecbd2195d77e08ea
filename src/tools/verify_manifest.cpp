#include "tools/verify_manifest.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "base/log.h"
#include "cli/flags.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "shards/manifest.h"
#include "tools/file_io.h"
#include "tools/progress.h"

namespace narv::tools {

namespace {

constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

// Whether `name` can serve as one path element inside the shard root: no
// separator of any platform, no drive or stream colon, no NUL, not a step up.
bool safeElement(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         name != "..";
}

// `dir` + separator + `name`, the directory as given (not cleaned, so that
// ".." in `name` could never cancel a part of it; `name` has none anyway).
std::string joinDir(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path.append(name);
  return path;
}

struct Measured {
  std::int64_t size = 0;
  bool tooLong = false;  // more than the recorded size; reading stopped there
  std::string sha256;    // set when the whole file was read
};

// Reads the file at `path` through `buf`, hashing as it goes, and stops once
// more than `limit` bytes have come. Empty when it cannot be opened or read.
std::optional<Measured> measure(const std::string& path, std::int64_t limit, char* buf,
                                Progress& progress) {
  auto file = RawFile::openRead(path);
  if (!file) return std::nullopt;
  Sha256 hash;
  Measured m;
  for (;;) {
    auto got = file->readFull(buf, kReadBuffer);
    if (!got) return std::nullopt;
    const std::size_t n = *got;
    if (n == 0) break;
    hash.update(buf, n);
    progress.add(n);
    m.size += static_cast<std::int64_t>(n);
    if (m.size > limit) {
      m.tooLong = true;
      return m;
    }
    if (n < kReadBuffer) break;
  }
  Digest d = hash.finish();
  m.sha256 = hexEncode(d.data(), d.size());
  return m;
}

}  // namespace

Result<void> verifyManifest(const std::string& manifestPath, const std::string& shardRoot) {
  auto text = readFile(manifestPath);
  if (!text) return text.error();
  shards::Manifest manifest;
  if (auto r = json::decode(*text, manifest); !r) return r;
  text->clear();
  text->shrink_to_fit();

  // The checkpoint's own directory, when its id is usable as a path element.
  std::optional<std::string> checkpointDir;
  if (safeElement(manifest.checkpointID)) checkpointDir = joinDir(shardRoot, manifest.checkpointID);
  std::uint64_t recorded = 0;
  for (const auto& s : manifest.shards) {
    if (s.size > 0) recorded += static_cast<std::uint64_t>(s.size);
  }

  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  Progress progress("verify-manifest", recorded);
  std::vector<std::string> hashes;
  hashes.reserve(manifest.shards.size());
  for (const auto& shard : manifest.shards) {
    std::optional<Measured> m;
    if (safeElement(shard.id) && shard.id != ".") {
      std::string file = shard.id;
      file += shards::kShardSuffix;
      if (checkpointDir) m = measure(joinDir(*checkpointDir, file), shard.size, buf.get(), progress);
      if (!m) m = measure(joinDir(shardRoot, file), shard.size, buf.get(), progress);
    }
    if (!m) return Error("missing shard " + shard.id);
    if (m->tooLong || m->size != shard.size) return Error("size mismatch " + shard.id);
    if (m->sha256 != shard.sha256) return Error("hash mismatch " + shard.id);
    hashes.push_back(shard.sha256);
  }

  std::string root = shards::merkleRootHashes(hashes);
  if (root != manifest.merkleRootSHA256) {
    return Error("merkle mismatch got=" + root + " want=" + manifest.merkleRootSHA256);
  }

  progress.clear();
  std::printf("verified checkpoint=%s shards=%lld bytes=%lld\n", manifest.checkpointID.c_str(),
              static_cast<long long>(manifest.shards.size()),
              static_cast<long long>(manifest.totalBytes));
  std::fflush(stdout);
  return {};
}

int verifyManifestMain(const std::vector<std::string>& args) {
  cli::FlagSet flags("verify-manifest");
  const std::string& manifest = *flags.defineString("manifest", "", "manifest JSON");
  const std::string& shardRoot = *flags.defineString("shard-root", "", "shards root");
  flags.parseOrExit(args);

  if (manifest.empty() || shardRoot.empty()) fatal("--manifest and --shard-root are required");
  if (auto r = verifyManifest(manifest, shardRoot); !r) fatal(r.error().message());
  return 0;
}

}  // namespace narv::tools
