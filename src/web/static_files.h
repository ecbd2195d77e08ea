// Files served from a directory tree: the public shard files under
// "/shards/". The pure parts (path cleaning, content types and sniffing, byte
// ranges, conditional requests, HTTP dates, directory listings) are here for
// the handler and for tests; serveFile puts them together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

namespace narv {
class Companion;
}

namespace narv::web {

// ---- Paths

// Lexical cleaning with Windows rules, whatever the platform: "/" and "\"
// both separate and come out as "\"; runs of separators become one; "."
// elements go; ".." removes the element before it, stays at the start of a
// relative path and goes at the start of a rooted one; no trailing separator;
// "." for an empty result. A leading volume name (drive letter and colon, or
// a UNC prefix "\\server\share") stays as it is.
std::string windowsClean(std::string_view path);

// Length of the volume name that `path` starts with under Windows rules
// ("C:", "\\server\share", "\\?\C:"), 0 for none.
std::size_t windowsVolumeNameLength(std::string_view path);

// Whether a cleaned shard path is refused outright: exactly ".", starting
// with ".." (also "..data"), or holding a ":" anywhere.
bool isRefusedShardPath(std::string_view cleaned);

// The file that the URL path `urlPath` ("/shards/...") names below
// <dataDir>/shards (just "shards/..." from the working directory for an
// empty dataDir), or nullopt when the path is refused.
std::optional<std::string> shardFilePath(std::string_view dataDir, std::string_view urlPath);

// Whether a URL path has a ".." element, splitting at both "/" and "\".
bool containsDotDot(std::string_view urlPath);

// ---- Content types

// The text from the last "." of the last path element on, dot included; ""
// when that element has no dot.
std::string_view extensionOf(std::string_view path);

// The content type for a file extension (".html"; case does not matter) from
// a small built-in table; "" when the table has none.
std::string_view contentTypeByExtension(std::string_view ext);

// The content type that the first bytes of a file (at most 512 are looked at)
// suggest, by the usual browser sniffing rules; "application/octet-stream"
// when nothing matches and the bytes look binary.
std::string_view sniffContentType(std::string_view head);

// ---- HTTP dates

// Seconds since 1970 for an HTTP date in any of its three forms (IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT",
// asctime "Sun Nov  6 08:49:37 1994"); nullopt for anything else. The zone
// may be written GMT or UTC; two-digit years 69-99 are 19xx, 00-68 20xx.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// IMF-fixdate of a time in seconds since 1970.
std::string formatHttpDate(std::int64_t unixSeconds);

// ---- Byte ranges

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangePlan {
  enum class Kind {
    Whole,          // send the whole file with 200
    Partial,        // send `ranges` with 206
    Invalid,        // syntax error: 416
    Unsatisfiable,  // no range overlaps the file: 416
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};

// What to send for a Range header value ("" when absent) and a file of
// `size` bytes. Ranges starting at or past the end are dropped; an empty file
// or ranges that add up to more than the file is sent whole.
RangePlan planRanges(std::string_view header, std::uint64_t size);

// "bytes 0-99/1000".
std::string contentRange(const ByteRange& range, std::uint64_t size);

// ---- Conditional requests

struct ConditionalHeaders {  // the field values, "" when absent
  std::string_view ifMatch;
  std::string_view ifUnmodifiedSince;
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
  std::string_view ifRange;
};

struct Conditions {
  enum class Result { Proceed, NotModified, PreconditionFailed };
  Result result = Result::Proceed;
  bool rangeAllowed = true;  // false: If-Range failed, any Range is ignored
};

// Evaluates the preconditions of a request for a representation without
// entity tag, last modified at `modified` (seconds since 1970; nullopt when
// unknown), in the order HTTP prescribes. `getOrHead` tells whether the method
// is GET or HEAD.
Conditions evaluateConditions(const ConditionalHeaders& headers, bool getOrHead,
                              std::optional<std::int64_t> modified);

// ---- Directory listings

struct ListingEntry {
  std::string name;
  bool directory = false;
};

// The href of a listing entry: the name percent-encoded as a URL path
// segment (":" too, so that it cannot read as a scheme), with "/" after a
// directory's name.
std::string listingHref(std::string_view name, bool directory);

// "&", "<", ">", '"' and "'" as character references.
std::string htmlEscape(std::string_view text);

// The HTML listing of a directory, entries sorted by name.
std::string directoryListing(std::vector<ListingEntry> entries);

// ---- Serving

// Answers `req` with the file or directory at `filePath`: conditional and
// range requests, redirects of directories to their "/" form and of
// ".../index.html" to "./", index.html or a listing for a directory, and the
// plain-text error replies. `contentType` ("" to sniff it) is the type of a
// file whose name does not give one otherwise. A `root` that is not empty
// confines the reply to that directory: a file or directory whose resolved
// location (links followed) is outside it is answered as missing, and such
// entries are left out of listings.
void serveFile(const Request& req, HttpResponse& res, const std::string& filePath,
               std::string_view contentType, std::string_view root = {});

// The "/shards/" handler for a data directory: refuses paths that leave it,
// then serveFile confined to the shard directory.
void serveShardFile(const std::string& dataDir, const Request& req, HttpResponse& res);

// The "/shards/" handler of a companion (its data directory taken under the
// shared lock).
void serveShard(Companion& companion, const Request& req, HttpResponse& res);

}  // namespace narv::web
