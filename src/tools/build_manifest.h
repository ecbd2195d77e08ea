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
Result<void> buildManifest(const std::string& source, const std::string& output,
                           const std::string& modelID, const std::string& checkpointID,
                           std::int64_t chunkSize, const std::string& state);

// The sub-command: parses `args` (what follows "build-manifest"), runs
// buildManifest and returns the exit status; flag errors and failures end the
// process.
int buildManifestMain(const std::vector<std::string>& args);

}  // namespace narv::tools
