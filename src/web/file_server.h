// Files served from a directory tree: the public shard files under
// "/shards/". Puts the path rules, content types, conditional and range
// requests and listings together into replies, and hands file bodies to the
// server to stream.
#pragma once

#include <string>
#include <string_view>

#include "web/http_types.h"

namespace narv {
class Companion;
}

namespace narv::web {

// Answers `req` with the file or directory at `filePath`: conditional and
// range requests, redirects of directories to their "/" form and of
// ".../index.html" to "./", index.html or a listing for a directory, and the
// plain-text error replies. `contentType` ("" to sniff it) is the type of a
// file whose name does not give one otherwise. A `root` that is not empty
// confines the reply to that directory: a file or directory whose resolved
// location (links followed) is outside it is answered as missing, and such
// entries are left out of listings.
void serveFile(const Request& req, Response& res, const std::string& filePath,
               std::string_view contentType, std::string_view root = {});

// The "/shards/" handler for a data directory: refuses paths that leave it,
// then serveFile confined to the shard directory.
void serveShardFile(const std::string& dataDir, const Request& req, Response& res);

// The "/shards/" handler of a companion (its data directory taken under the
// shared lock).
void serveShard(Companion& companion, const Request& req, Response& res);

}  // namespace narv::web
