/*
 * Cuts a file or directory tree into chunks, stores each chunk as a shard file, and writes a
 * manifest that lists them with their hashes and Merkle root. The command line entry parses the
 * flags and hands over to buildManifest, which checks the names and paths, clears old temporaries,
 * lists the source files in a fixed order and then reads them one after another through a single
 * buffer. Shard numbers run on across files, so the listing order shapes the ids and the root. The
 * manifest is written after the last shard.
 */
#include "tools/build_manifest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/log_safe.h"
#include "cli/flags.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "platform/encoding.h"
#include "platform/file.h"
#include "platform/file_identity.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "shards/layout.h"
#include "shards/manifest.h"
#include "tools/pending_file.h"
#include "tools/progress.h"

namespace narv::tools {

namespace {

namespace fs = std::filesystem;

// Owner has full access, the group may read and enter, others get nothing; the files below follow
// the same pattern.
constexpr unsigned kDirMode = 0750;
constexpr unsigned kFileMode = 0640;

// "<op> <path>: <system message>" from a std::filesystem error, with the
// same lower-case text as everywhere else in the program.
Error fsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return platform::pathError(op, platform::pathToUtf8(path), ec);
}

// `p` made absolute against the current directory and cleaned, without a
// trailing separator (unless it is a root).
std::string absoluteClean(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p.empty() ? fs::path(".") : platform::pathFromUtf8(p), ec);
  // If the current directory cannot be had, the path is cleaned as given and may stay relative.
  if (ec) abs = platform::pathFromUtf8(p);
  std::string s = platform::pathToUtf8(abs.lexically_normal());
  // Normalising keeps a trailing separator, so "/a/b/" still needs it cut. The relative_path test
  // stops at a root such as "/" or "C:\", which would lose its meaning without the separator.
  while (s.size() > 1 && s.back() == fs::path::preferred_separator &&
         platform::pathFromUtf8(s).relative_path() != fs::path()) {
    s.pop_back();
  }
  return s;
}

// Whether `output` lies inside `source` (both as given on the command line).
// Being the source directory itself does not count.
bool insideSource(const std::string& source, const std::string& output) {
  std::string src = absoluteClean(source);
  std::string out = absoluteClean(output);
  // Letter case counts only where the file system's names differ by it.
  return out.size() > src.size() && platform::isWithin(out, src);
}

struct SourceFile {
  std::string rel;      // "/"-separated; "." when the source is a file
  std::string sortKey;  // rel with "\" as the separator
  fs::path path;        // as reached from the source path as given
};

// Every entry under `source` that is not a directory, links not followed.
Result<std::vector<SourceFile>> collectFiles(const std::string& source) {
  std::vector<SourceFile> files;
  const fs::path root = platform::pathFromUtf8(source);
  std::error_code ec;
  // The link itself is examined, not its target, so a source that is a link to a directory counts
  // as a single file here.
  fs::file_status st = fs::symlink_status(root, ec);
  if (ec) return fsError("lstat", root, ec);
  if (st.type() != fs::file_type::directory) {
    files.push_back(SourceFile{".", ".", root});
    return files;
  }

  // Directories still to read, with their relative paths.
  std::vector<std::pair<fs::path, std::string>> pending{{root, std::string()}};
  while (!pending.empty()) {
    auto [dir, dirRel] = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) return fsError("open", dir, ec);
    // A failed increment turns the iterator into the end iterator and sets `ec`. The loop then
    // stops as if finished, and only the check after it tells a read error from a complete
    // listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::string rel = dirRel;
      if (!rel.empty()) rel += '/';
      rel += platform::pathToUtf8(entry.path().filename());
      fs::file_status est = entry.symlink_status(ec);
      if (ec) return fsError("lstat", entry.path(), ec);
      if (est.type() == fs::file_type::directory) {
        pending.emplace_back(entry.path(), std::move(rel));
      } else {
        // Copied before `rel` is moved into the entry below.
        std::string key = rel;
        std::replace(key.begin(), key.end(), '/', '\\');
        files.push_back(SourceFile{std::move(rel), std::move(key), entry.path()});
      }
    }
    if (ec) return fsError("readdir", dir, ec);
  }
  // Directory listings come in no particular order, and the shard indexes and Merkle root depend
  // on this one. The separator matters: "a0" sorts before "a\b" but after "a/b", so sorting by
  // `rel` would number the shards differently.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.sortKey < b.sortKey; });
  return files;
}

// The one chunk buffer: refused when larger than the machine's memory, and
// allocated without throwing.
Result<std::unique_ptr<char[]>> allocateChunk(std::int64_t chunkSize) {
  const std::uint64_t size = static_cast<std::uint64_t>(chunkSize);
  const std::uint64_t physical = platform::physicalMemory();
  std::unique_ptr<char[]> buf;
  // A physical size of 0 skips the comparison with the machine's memory. The PTRDIFF_MAX bound
  // applies regardless; a size that fails either test leaves `buf` empty and ends in the same
  // error as a failed allocation.
  if (size <= static_cast<std::uint64_t>(PTRDIFF_MAX) && (physical == 0 || size <= physical)) {
    buf.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
  }
  if (!buf) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "cannot allocate a chunk of %lld bytes",
                  static_cast<long long>(chunkSize));
    return Error(msg);
  }
  return buf;
}

// Used only as the progress total, so a file whose size cannot be read is left out of the sum
// instead of failing the run.
std::uint64_t totalSize(const std::vector<SourceFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    auto n = fs::file_size(f.path, ec);
    if (!ec) total += n;
  }
  return total;
}

}  // namespace

// Any failure returns at once. Shard files committed by then stay in the directory, but no new
// manifest is written to list them.
Result<void> buildManifest(const std::string& source, const std::string& output,
                           const std::string& modelID, const std::string& checkpointID,
                           std::int64_t chunkSize, const std::string& state) {
  // The checkpoint id names a directory and the manifest file; anything but
  // one plain name could put them elsewhere ("../../x") or make them a device.
  if (!shards::isSafePathElement(checkpointID)) {
    return Error("invalid checkpoint id \"" + escapeForLog(checkpointID) +
                 "\": it must be a single file name (not empty, \".\" or \"..\", "
                 "without /, \\, : or NUL, not a device name such as CON or NUL)");
  }
  // Checked before any directory is made; otherwise the tool's own output could be collected as
  // source files.
  if (insideSource(source, output)) {
    return Error("output directory must not be inside source directory");
  }
  const std::string shardDir = shards::checkpointDir(output, checkpointID);
  if (auto r = makeDirs(shardDir, kDirMode); !r) return r;

  std::string manifestName = "manifest-";
  manifestName += checkpointID;
  manifestName += ".json";
  const std::string manifestPath = joinPath(output, manifestName);

  // What an interrupted earlier run left behind: temporaries never renamed.
  auto isShardName = [](std::string_view name) { return name.ends_with(shards::kShardSuffix); };
  if (auto r = removeLeftoverTemporaries(shardDir, isShardName); !r) return r;
  auto isManifestName = [&manifestName](std::string_view name) { return name == manifestName; };
  if (auto r = removeLeftoverTemporaries(joinPath(output, "."), isManifestName); !r) return r;

  auto files = collectFiles(source);
  if (!files) return files.error();

  shards::Manifest manifest;
  manifest.schema = shards::kManifestSchema;
  manifest.hashAlgorithm = "sha256";
  manifest.modelID = modelID;
  manifest.checkpointID = checkpointID;
  manifest.state = state;
  // Zero or a negative size selects the default, so the buffer below has at least one byte and a
  // read of 0 bytes can only mean the end of the file.
  manifest.chunkSize = chunkSize > 0 ? chunkSize : kDefaultChunkSize;
  // The time is part of the manifest, so two runs over the same data can give equal shard ids and
  // root but different manifest text.
  manifest.createdAt = now();

  auto chunk = allocateChunk(manifest.chunkSize);
  if (!chunk) return chunk.error();
  char* const buf = chunk->get();
  const std::size_t capacity = static_cast<std::size_t>(manifest.chunkSize);

  // A total of 0 is passed when stderr is no terminal, which also saves asking for the size of
  // each file.
  Progress progress("build-manifest", platform::stderrIsTerminal() ? totalSize(*files) : 0);
  std::vector<std::string> hashes;
  for (const SourceFile& file : *files) {
    auto in = platform::File::openRead(platform::pathToUtf8(file.path));
    if (!in) return in.error();
    std::int64_t offset = 0;
    for (;;) {
      // A fresh hash per chunk: each digest covers one shard, not the file so far.
      SHA256 hash;
      auto got = readHashed(*in, buf, capacity, hash);
      if (!got) return got.error();
      const std::size_t n = *got;
      // Reached for an empty file, which therefore adds no shard, and after a file whose length is
      // an exact multiple of the chunk size.
      if (n == 0) break;

      shards::Shard shard;
      // Counts the shards of all files so far, so it does not restart with each file. It equals
      // the entry's position in the manifest and has to be set before the push below.
      shard.index = static_cast<std::int64_t>(manifest.shards.size());
      const Digest digest = hash.finish();
      shard.sha256 = hexEncode(digest.data(), digest.size());
      shard.id = shards::shardID(shard.index, shard.sha256);
      shard.sourceFile = file.rel;
      shard.sourceOffset = offset;
      shard.size = static_cast<std::int64_t>(n);

      // The name holds the index and the start of the hash, so it can be formed only after the
      // chunk is read and hashed.
      auto out =
          PendingFile::create(joinPath(shardDir, shards::shardFileName(shard.id)), kFileMode);
      if (!out) return out.error();
      if (auto r = out->writeAll(buf, n); !r) return r;
      // Committed before the shard is listed and before the next read overwrites `buf`.
      if (auto r = out->commit(); !r) return r;

      hashes.push_back(shard.sha256);
      manifest.totalBytes += shard.size;
      // The move empties `shard`, so its hash and size are used before this.
      manifest.shards.push_back(std::move(shard));
      progress.add(n);
      // A short chunk is taken as the end of the file. With a chunk size of 4, a file of 10 bytes
      // gives offsets 0, 4 and 8 with sizes 4, 4 and 2, and stops here; one of 8 bytes gives two
      // full chunks and stops at the empty read.
      if (n < capacity) break;
      offset += static_cast<std::int64_t>(n);
    }
  }
  // Frees the chunk buffer, which may be very large, before the manifest text is built in memory.
  chunk->reset();

  manifest.shardCount = static_cast<std::int64_t>(manifest.shards.size());
  // `hashes` follows manifest order, which the root depends on.
  manifest.merkleRootSHA256 = shards::merkleRootHashes(hashes);

  auto text = json::encode(manifest, json::Style::Indented);
  if (!text) return text.error();
  // Last, and in one step: a manifest under its final name always lists
  // shard files that are all in place.
  auto manifestFile = PendingFile::create(manifestPath, kFileMode);
  if (!manifestFile) return manifestFile.error();
  if (auto r = manifestFile->writeAll(text->data(), text->size()); !r) return r;
  if (auto r = manifestFile->commit(); !r) return r;

  // Progress is removed before the result line, as both may share one terminal.
  progress.clear();
  std::printf("manifest=%s shards=%lld bytes=%lld merkle=%s\n", manifestPath.c_str(),
              static_cast<long long>(manifest.shardCount),
              static_cast<long long>(manifest.totalBytes), manifest.merkleRootSHA256.c_str());
  std::fflush(stdout);
  return {};
}

int buildManifestMain(const std::vector<std::string>& args) {
  cli::FlagSet flags("build-manifest");
  // The flags are bound as references to values that `flags` hands out. They are defined before
  // parsing and read after it, so they show what the command line set, or else the default.
  const std::string& source = *flags.defineString("source", "", "source weight directory");
  const std::string& output =
      *flags.defineString("output", "./narv-manifest-output", "output directory");
  const std::string& model = *flags.defineString("model", "grok-1-314b", "model id");
  const std::string& checkpoint =
      *flags.defineString("checkpoint", "narv-primorn-grok1-314b", "checkpoint id");
  const std::string& state =
      *flags.defineString("state", "PRIMORN", "PRIMORN, STABLE or CANDIDATE");
  const std::int64_t& chunkSize =
      *flags.defineInt("chunk-size", kDefaultChunkSize, "chunk size bytes");
  flags.parseOrExit(args);

  // The source is the one flag whose default cannot be used.
  if (source.empty()) fatal("--source is required");
  if (auto r = buildManifest(source, output, model, checkpoint, chunkSize, state); !r) {
    fatal(r.error().message());
  }
  return 0;
}

}  // namespace narv::tools
