// verify-manifest: checks shard files against a checkpoint's manifest.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace narv::tools {

// Reads the manifest at `manifestPath` whole, whatever its size, and checks
// every shard in order. A shard is looked for at
// <shardRoot>/<checkpoint_id>/<id>.narvshard, then at
// <shardRoot>/<id>.narvshard; the first that can be opened and read to its
// end is used. Ids and checkpoint ids that are not one safe path element
// (shards::isSafePathElement: they could name a place outside the shard root
// or a device) are not used as path parts: such a shard counts as missing,
// and such a checkpoint id leaves only the second place.
//
// Errors, for the first shard that fails: "missing shard <id>", "size
// mismatch <id>", "hash mismatch <id>" (the recorded hash must equal the
// lower-case hex digest exactly); then "merkle mismatch got=<computed>
// want=<recorded>" over the recorded hashes. On success prints
// "verified checkpoint=<id> shards=<entries> bytes=<recorded total_bytes>".
//
// Files are hashed as they are read through a fixed buffer, and reading stops
// once a file is longer than its recorded size, so memory use does not grow
// with the shard size.
Result<void> verifyManifest(const std::string& manifestPath, const std::string& shardRoot);

// The sub-command: parses `args` (what follows "verify-manifest"), runs
// verifyManifest and returns the exit status; flag errors and failures end
// the process.
int verifyManifestMain(const std::vector<std::string>& args);

}  // namespace narv::tools
