/*
 * Turns a request and a file path into a complete reply. The path checks and redirects run first,
 * then the file is opened and tested against the confining root, and the result goes out as file
 * content, an index page, a listing or a plain-text error. For content, the preconditions decide
 * whether a Range header counts, the range plan decides the status and the parts, and the body is
 * streamed by the server or read into memory. The order matters, because each stage relies on what
 * the earlier ones have ruled out. The state kept between requests, a formatted date and a random
 * generator, is per thread and needs no lock.
 */
#include "web/file_server.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>

#include "companion/companion.h"
#include "platform/encoding.h"
#include "web/byte_ranges.h"
#include "web/conditional.h"
#include "web/content_type.h"
#include "web/http_date.h"
#include "web/listing.h"
#include "web/opened_file.h"
#include "web/router.h"
#include "web/shard_path.h"

namespace narv::web {

namespace {

namespace fs = std::filesystem;

// Files up to this size that go out whole are read into memory and sent
// with their header in one write; larger ones go from the page cache
// straight to the socket.
constexpr std::uint64_t kReadWholeLimit = 32 * 1024;

// Sets the status, type and body but leaves other fields alone, so a Content-Range or
// Last-Modified set beforehand stays in the error reply.
void textReply(Response& res, unsigned status, std::string_view text) {
  res.result(static_cast<http::status>(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  res.body() = std::move(body);
}

void notFound(Response& res) { textReply(res, 404, "404 page not found"); }

void redirect(Response& res, std::string location, std::string_view rawQuery) {
  // The query is passed on exactly as received, without its "?", so it must not be escaped again
  // here.
  if (!rawQuery.empty()) {
    location += '?';
    location.append(rawQuery);
  }
  res.result(http::status::moved_permanently);
  res.set(http::field::location, location);
}

void openFailure(Response& res, platform::ServedFile::Failure failure) {
  using Failure = platform::ServedFile::Failure;
  // Anything other than a missing file or denied access becomes a 500. Callers test for
  // Failure::None first, since that value would end up there too.
  if (failure == Failure::NotFound) return notFound(res);
  if (failure == Failure::Denied) return textReply(res, 403, "403 Forbidden");
  textReply(res, 500, "500 Internal Server Error");
}

ConditionalHeaders conditionalHeaders(const http::request<http::string_body>& msg) {
  auto get = [&](http::field f) {
    auto v = msg[f];
    return std::string_view(v.data(), v.size());
  };
  // The values must follow the field order of ConditionalHeaders. All five have the same type, so
  // a swapped pair would compile and silently test the wrong header. They are views into the
  // message, which has to outlive them.
  return {get(http::field::if_match), get(http::field::if_unmodified_since),
          get(http::field::if_none_match), get(http::field::if_modified_since),
          get(http::field::if_range)};
}

bool isGetOrHead(const Request& req) {
  auto m = req.message.method();
  return m == http::verb::get || m == http::verb::head;
}

// The Last-Modified text of a modification time, kept per thread for the
// last time asked: the files of a checkpoint share a few times.
std::string_view lastModifiedText(std::int64_t modified) {
  thread_local std::optional<std::int64_t> cachedTime;
  thread_local std::string text;
  // An empty optional differs from any time, so the first call on a thread fills the cache. The
  // view returned is good until the same thread asks for another time, so callers must copy it at
  // once.
  if (cachedTime != modified) {
    // The text is made before the time is recorded; if formatting threw, the cache would otherwise
    // pair the new time with the old text.
    text = formatHttpDate(modified);
    cachedTime = modified;
  }
  return text;
}

// Applies the preconditions; true when the reply is already complete.
bool answeredByConditions(const Request& req, Response& res, const OpenedFile& f,
                          bool& rangeAllowed) {
  // Set before the conditions are evaluated, so that 304 and 412 replies carry the date as well.
  if (f.modified) res.set(http::field::last_modified, lastModifiedText(*f.modified));
  Conditions c = evaluateConditions(conditionalHeaders(req.message), isGetOrHead(req), f.modified);
  rangeAllowed = c.rangeAllowed;
  switch (c.result) {
    case Conditions::Result::NotModified:
      res.result(http::status::not_modified);
      return true;
    case Conditions::Result::PreconditionFailed:
      res.result(http::status::precondition_failed);
      return true;
    case Conditions::Result::Proceed:
      break;
  }
  return false;
}

std::string randomBoundary() {
  // Seeded once per thread, since drawing from random_device for each reply could be slow.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  b.reserve(60);
  while (b.size() < 60) {
    std::uint64_t v = rng();
    // Each draw gives 16 hex digits, four bits apiece, so 60 digits take four draws, the last used
    // for 12. The length makes it very unlikely that the boundary occurs inside the file's own
    // bytes.
    for (int i = 0; i < 16 && b.size() < 60; ++i, v >>= 4) b += kHex[v & 15];
  }
  return b;
}

// Hands the body to the server, or reads it into the string body where the
// caller cannot stream files.
void deliver(const Request& req, Response& res, FileBody body) {
  res.body().clear();
  if (req.fileBody != nullptr) {
    // The length is taken before the body is moved away on the next line. The string body is empty
    // here, so the length could not be derived from it.
    res.content_length(body.size());
    *req.fileBody = std::move(body);
    return;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(body.size()));
  // body.loaded is not looked at on this path: serveContent fills it only when the caller can
  // stream.
  for (const auto& part : body.parts) {
    out += part.prefix;
    std::uint64_t done = 0;
    while (done < part.length) {
      std::size_t at = out.size();
      // Reads at most 1 MiB at a time straight into the string's new tail; a part of 2.5 MiB takes
      // reads of 1, 1 and 0.5 MiB.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(part.length - done, 1 << 20));
      out.resize(at + want);
      auto n = body.file.readFullAt(out.data() + at, want, part.offset + done);
      // The headers already state the planned lengths, so a file that shrank since it was opened
      // ends in an exception rather than a short body.
      if (!n || *n != want) throw std::runtime_error("file shorter than its size");
      done += want;
    }
  }
  out += body.suffix;
  res.body() = std::move(out);
}

void serveContent(const Request& req, Response& res, OpenedFile f, std::string_view contentType) {
  bool rangeAllowed = false;
  // From here on rangeAllowed is final. When If-Range failed, the range header is replaced by an
  // empty one, which plans the whole file.
  if (answeredByConditions(req, res, f, rangeAllowed)) return;

  auto rangeField = req.message[http::field::range];
  std::string_view rangeHeader =
      rangeAllowed ? std::string_view(rangeField.data(), rangeField.size()) : std::string_view();
  RangePlan plan = planRanges(rangeHeader, f.size);

  // A small file that goes out whole is read here at once: header and body
  // then leave in one write, and the first bytes give the type without a
  // read of their own. Should the read fail or come short, the file is
  // sent from the file as any other.
  std::string loaded;
  // A file of 32768 bytes is loaded here and one of 32769 is streamed. HEAD is left out because
  // its reply carries no content to send along.
  if (plan.kind == RangePlan::Kind::Whole && req.fileBody != nullptr &&
      req.message.method() != http::verb::head && f.size > 0 && f.size <= kReadWholeLimit) {
    loaded.resize(static_cast<std::size_t>(f.size));
    auto got = f.file.readFullAt(loaded.data(), loaded.size(), 0);
    if (!got || *got != loaded.size()) loaded.clear();
  }

  std::string_view type = contentType;  // static text
  if (type.empty() && !loaded.empty()) {
    type = sniffContentType(std::string_view(loaded).substr(0, kSniffLength));
  } else if (type.empty()) {
    // The type from the first bytes.
    char head[kSniffLength];
    // A file of 100 bytes asks for 100, a larger one for no more than the buffer holds. HEAD
    // requests read these bytes too, so that they report the same type as GET.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(f.size, kSniffLength));
    auto got = f.file.readFullAt(head, want, 0);
    if (!got) return textReply(res, 500, "500 Internal Server Error");
    type = sniffContentType(std::string_view(head, *got));
  }

  if (plan.kind == RangePlan::Kind::Invalid || plan.kind == RangePlan::Kind::Unsatisfiable) {
    res.set(http::field::content_range, std::string("bytes */").append(std::to_string(f.size)));
    return textReply(res, 416,
                     plan.kind == RangePlan::Kind::Invalid ? "invalid range"
                                                           : "invalid range: failed to overlap");
  }

  FileBody body;
  // Comes after the reads above, which need the handle. Only the handle is moved out, so f.size
  // remains usable below.
  body.file = std::move(f.file);
  res.set(http::field::accept_ranges, "bytes");
  if (plan.kind == RangePlan::Kind::Whole) {
    res.result(http::status::ok);
    res.set(http::field::content_type, type);
    // The part describes the full file even when its bytes were loaded; loaded is a copy of the
    // same content, and is empty when the file must be streamed.
    body.parts.push_back({{}, 0, f.size});
    body.loaded = std::move(loaded);
  } else if (plan.ranges.size() == 1) {
    // A single range is sent bare, with its position in the reply header, and needs no multipart
    // framing.
    const ByteRange& r = plan.ranges.front();
    res.result(http::status::partial_content);
    res.set(http::field::content_type, type);
    res.set(http::field::content_range, contentRange(r, f.size));
    body.parts.push_back({{}, r.start, r.length});
  } else {
    std::string boundary = randomBoundary();
    res.result(http::status::partial_content);
    res.set(http::field::content_type,
            std::string("multipart/byteranges; boundary=").append(boundary));
    bool first = true;
    for (const auto& r : plan.ranges) {
      // The line break before a boundary belongs to the boundary and not to the data before it, so
      // every part but the first begins with one.
      std::string prefix = first ? "--" : "\r\n--";
      first = false;
      prefix += boundary;
      prefix += "\r\nContent-Type: ";
      // The reply's own type is multipart/byteranges, so the file's type has to be repeated inside
      // each part.
      prefix += type;
      prefix += "\r\nContent-Range: ";
      prefix += contentRange(r, f.size);
      prefix += "\r\n\r\n";
      body.parts.push_back({std::move(prefix), r.start, r.length});
    }
    // The two dashes after the last boundary tell the client that no further part follows.
    body.suffix = "\r\n--";
    body.suffix += boundary;
    body.suffix += "--\r\n";
  }
  deliver(req, res, std::move(body));
}

void serveListing(const Request& req, Response& res, const std::string& dirPath,
                  const OpenedFile& dir, Confinement& confinement) {
  bool rangeAllowed = false;
  // Tested against the directory's own modification time, before any entry is read. The range
  // result is ignored, as a listing goes out whole.
  if (answeredByConditions(req, res, dir, rangeAllowed)) return;
  std::vector<ListingEntry> entries;
  std::error_code ec;
  // The error_code overloads report failures without throwing. An error on opening or stepping
  // ends the loop and is caught after it, so a listing cut short is not sent as if complete.
  for (fs::directory_iterator it(platform::pathFromUtf8(dirPath), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!confinement.containsEntry(*it)) continue;  // as if it were not there
    std::error_code typeError;
    // Has its own error code, so an entry whose type cannot be read is listed as a plain file
    // instead of failing the whole listing.
    entries.push_back({platform::pathToUtf8(it->path().filename()), it->is_directory(typeError)});
  }
  if (ec) return textReply(res, 500, "500 Internal Server Error");
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = directoryListing(std::move(entries));
}

// serveFile; `deviceName` says that the path names a device on Windows,
// which is answered as a failed open, without opening anything.
void serveFileAt(const Request& req, Response& res, const std::string& filePath,
                 std::string_view contentType, std::string_view root, bool deviceName) {
  if (containsDotDot(req.path)) return textReply(res, 400, "invalid URL path");
  constexpr std::string_view kIndex = "/index.html";
  // The length test comes first because the subtraction would wrap around for a shorter path.
  if (req.path.size() >= kIndex.size() &&
      req.path.compare(req.path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    // "/shards/a/index.html" leads to "/shards/a/". This cannot loop, because the directory branch
    // below opens its index file directly and does not redirect to it.
    return redirect(res, "./", req.rawQuery);
  }

  if (deviceName) return textReply(res, 500, "500 Internal Server Error");
  Confinement confinement(root);
  OpenedFile f = confinement.open(filePath);
  if (f.failure != platform::ServedFile::Failure::None) return openFailure(res, f.failure);
  if (!confinement.contains(f, filePath)) return notFound(res);
  if (f.directory) {
    // Relative links are resolved from the last "/". Without the redirect, a link "x" on the page
    // for "/shards/a" would lead to "/shards/x" instead of "/shards/a/x".
    if (req.path.empty() || req.path.back() != '/') {
      std::string location = escapePath(req.path);
      location += '/';
      return redirect(res, std::move(location), req.rawQuery);
    }
    std::string indexPath = platform::pathToUtf8(platform::pathFromUtf8(filePath) / "index.html");
    OpenedFile index = confinement.open(indexPath);
    // The index file gets its own confinement check, since it may be a link that leads out of a
    // directory that is itself inside. If it fails any of these tests the listing is sent instead.
    if (index.failure == platform::ServedFile::Failure::None && index.regular &&
        confinement.contains(index, indexPath)) {
      return serveContent(req, res, std::move(index),
                          contentType.empty() ? contentTypeByExtension(".html") : contentType);
    }
    return serveListing(req, res, filePath, f, confinement);
  }
  if (!f.regular)
    return textReply(res, 500, "500 Internal Server Error");  // devices, pipes, sockets
  serveContent(req, res, std::move(f), contentType);
}

}  // namespace

void serveFile(const Request& req, Response& res, const std::string& filePath,
               std::string_view contentType, std::string_view root) {
  serveFileAt(req, res, filePath, contentType, root, false);
}

void serveShardFile(const std::string& dataDir, const Request& req, Response& res) {
  bool deviceName = false;
  // No path means that the request was refused, and it gets the same 404 as a missing file.
  auto filePath = shardFilePath(dataDir, req.path, &deviceName);
  if (!filePath) return notFound(res);
  std::string root;
  if (dataDir.empty()) {
    // With no data directory the root is relative to the current directory.
    root = "shards";
  } else if (isPlainPath(dataDir, true)) {
    // What the path library's join gives, without it.
    root.reserve(dataDir.size() + 7);
    root = dataDir;
    // back() is valid because the empty case was handled above. Both "data" and "data/" become
    // "data/shards"; the 7 reserved bytes are the slash and the six letters.
    if (root.back() != '/') root += '/';
    root += "shards";
  } else {
    root = platform::pathToUtf8(platform::pathFromUtf8(dataDir) / "shards");
  }
  // An extension missing from the table gives an empty type, which makes serveContent sniff the
  // bytes.
  serveFileAt(req, res, *filePath, contentTypeByExtension(extensionOf(*filePath)), root,
              deviceName);
}

void serveShard(Companion& companion, const Request& req, Response& res) {
  serveShardFile(companion.dataDir(), req, res);
}
}  // namespace narv::web
