/*
 * Compares shard files with the sizes and hashes a manifest records, then the manifest's hashes
 * with its own merkle root. The checks run in one pass that stops at the first failure and
 * collects the hashes for the root on the way. Failures travel up as errors and become a process
 * exit only in the sub-command; the summary is printed after everything has matched.
 */
#include "tools/verify_manifest.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "cli/flags.h"
#include "crypto/file_digest.h"
#include "json/json.h"
#include "shards/layout.h"
#include "shards/manifest.h"
#include "tools/progress.h"

namespace narv::tools {

namespace {

// `dir` + separator + `name`, the directory as given (not cleaned, so that
// ".." in `name` could never cancel a part of it; `name` has none anyway).
std::string joinDir(const std::string& dir, std::string_view name) {
  // "root" and "root/" both give "root/a" for the name "a"; an empty directory gives the bare "a",
  // a relative path.
  std::string path = dir;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path.append(name);
  return path;
}

}  // namespace

Result<void> verifyManifest(const std::string& manifestPath, const std::string& shardRoot) {
  // Read whole whatever its size: the builder writes manifests of any length.
  auto text = readFile(manifestPath, UINT64_MAX);
  if (!text) return text.error();
  shards::Manifest manifest;
  if (auto r = json::decode(*text, manifest); !r) return r;
  // The text can be as large as the manifest, so it is given up before the long hashing loop;
  // clear() alone would keep the memory.
  text->clear();
  text->shrink_to_fit();

  // The checkpoint's own directory, when its id is usable as a path element.
  std::optional<std::string> checkpointDir;
  if (shards::isSafePathElement(manifest.checkpointID))
    checkpointDir = joinDir(shardRoot, manifest.checkpointID);
  std::uint64_t recorded = 0;
  for (const auto& s : manifest.shards) {
    // A negative size would turn into a huge unsigned number; the sum only feeds the progress
    // display.
    if (s.size > 0) recorded += static_cast<std::uint64_t>(s.size);
  }

  Progress progress("verify-manifest", recorded);
  std::vector<std::string> hashes;
  hashes.reserve(manifest.shards.size());
  for (const auto& shard : manifest.shards) {
    std::optional<FileDigest> m;
    auto counted = [&progress](std::size_t n) { progress.add(n); };
    if (shards::isSafePathElement(shard.id)) {
      const std::string file = shards::shardFileName(shard.id);
      if (checkpointDir) m = digestFile(joinDir(*checkpointDir, file), shard.size, counted);
      // Tried only when the first place gave no digest: a wrong file in the checkpoint's directory
      // is reported, not passed over for a good one here.
      if (!m) m = digestFile(joinDir(shardRoot, file), shard.size, counted);
    }
    if (!m) return Error("missing shard " + shard.id);
    // Size goes before hash, since an overlong file is not read to its end and its digest would
    // not describe it.
    if (m->tooLong || m->size != shard.size) return Error("size mismatch " + shard.id);
    if (m->sha256 != shard.sha256) return Error("hash mismatch " + shard.id);
    // Hashes are collected in manifest order; a shard listed twice is read twice and counts twice.
    hashes.push_back(shard.sha256);
  }

  // Catches a manifest changed along with its files: with a shard and its recorded hash both
  // replaced, the loop passes but the root no longer fits. A manifest without shards is still
  // checked here.
  std::string root = shards::merkleRootHashes(hashes);
  if (root != manifest.merkleRootSHA256) {
    return Error("merkle mismatch got=" + root + " want=" + manifest.merkleRootSHA256);
  }

  // Erased first so that the summary does not land on the progress line when both go to one
  // terminal. On the error returns the destructor does this, before the caller reports the
  // failure.
  progress.clear();
  std::printf("verified checkpoint=%s shards=%lld bytes=%lld\n", manifest.checkpointID.c_str(),
              static_cast<long long>(manifest.shards.size()),
              static_cast<long long>(manifest.totalBytes));
  std::fflush(stdout);
  return {};
}

int verifyManifestMain(const std::vector<std::string>& args) {
  cli::FlagSet flags("verify-manifest");
  // These references look into storage that parseOrExit fills, so their values count only after
  // that call.
  const std::string& manifest = *flags.defineString("manifest", "", "manifest JSON");
  const std::string& shardRoot = *flags.defineString("shard-root", "", "shards root");
  flags.parseOrExit(args);

  // An option given with an empty value is treated like one left out.
  if (manifest.empty() || shardRoot.empty()) fatal("--manifest and --shard-root are required");
  if (auto r = verifyManifest(manifest, shardRoot); !r) fatal(r.error().message());
  return 0;
}

}  // namespace narv::tools
