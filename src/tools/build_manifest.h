// build-manifest: cuts the files of a weight directory into fixed-size shard
// files and writes the checkpoint's manifest next to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace narv::tools {

inline constexpr std::int64_t kDefaultChunkSize = 268435456;  // 256 MiB

// Writes <output>/shards/<checkpointID>/<id>.narvshard for every chunk of
// every file under `source` (or of `source` itself when it is a file), then
// <output>/manifest-<checkpointID>.json, and prints the summary line
// "manifest=<path> shards=<n> bytes=<n> merkle=<root>" on standard output.
//
// Files are taken in byte order of their relative paths written with "\" as
// the separator, so that every platform produces the same manifest. A chunk
// size of zero or less means kDefaultChunkSize. One buffer of one chunk is
// allocated for the whole run; a size that cannot be allocated is an error.
// The output directory may be the source directory but not lie inside it.
//
// The checkpoint id must be one safe path element (shards::isSafePathElement);
// any other is refused before anything is written. The model id is only
// recorded, never used in a path. Every shard file and then the manifest is
// written under a temporary name, flushed to disk and renamed into place, so
// a final name never holds a cut file. An earlier manifest in the output
// stays until the new one replaces it in one rename: it goes on matching the
// shard files, because an id names one index and content, so a file of the
// same name is only ever replaced by the same bytes. Temporaries an
// interrupted run left in the shard directory and the manifest's are removed
// at the start.
Result<void> buildManifest(const std::string& source, const std::string& output,
                           const std::string& modelID, const std::string& checkpointID,
                           std::int64_t chunkSize, const std::string& state);

// The sub-command: parses `args` (what follows "build-manifest"), runs
// buildManifest and returns the exit status; flag errors and failures end the
// process.
int buildManifestMain(const std::vector<std::string>& args);

}  // namespace narv::tools
