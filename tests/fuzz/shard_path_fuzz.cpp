// libFuzzer target for the cleaning and checking of request paths, shard
// paths and path elements. The first byte picks a data directory; the rest is
// the URL path. Cleaning is idempotent, escaping round-trips through
// unescaping, and a shard file path, when one is given, lies strictly below
// <dataDir>/shards and has no "." or ".." element.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "shards/layout.h"
#include "web/router.h"
#include "web/shard_path.h"

namespace {

// Whether `path` has an empty, "." or ".." element, elements split at "/".
bool hasDotOrEmptyElement(std::string_view path) {
  std::size_t i = 0;
  while (true) {
    std::size_t j = path.find('/', i);
    std::string_view e =
        path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (e.empty() || e == "." || e == "..") return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

}  // namespace

NARV_FUZZ_TARGET(shard_path) {
  namespace web = narv::web;
  if (size == 0) return 0;
  static constexpr std::string_view kDataDirs[] = {"",     "/srv/narv", "/srv/narv/",
                                                   "data", "./data",    "/"};
  const std::string_view dataDir = kDataDirs[data[0] % std::size(kDataDirs)];
  const std::string_view url = narv::fuzz::asText(data + 1, size - 1);

  // The router's cleaning: rooted, no empty, "." or ".." element (but for a
  // trailing "/"), and a fixed point.
  const std::string clean = web::cleanPath(url);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  if (clean != "/") {
    std::string_view inner(clean);
    inner.remove_prefix(1);
    if (inner.ends_with('/')) inner.remove_suffix(1);
    FUZZ_CHECK(!hasDotOrEmptyElement(inner));
  }
  FUZZ_CHECK(web::cleanPath(clean) == clean);

  // Escaping: what escapes unescapes to itself.
  const std::string escaped = web::escapePath(url);
  FUZZ_CHECK(web::unescapePath(escaped) == std::optional<std::string>(url));
  if (auto unescaped = web::unescapePath(url)) {
    FUZZ_CHECK(web::unescapePath(web::escapePath(*unescaped)) == unescaped);
  }

  // Windows cleaning is a fixed point, but for a path that is all volume
  // name: "." stands for its empty rest, and a device volume ("\\??\\x")
  // takes that "." into its last element, so that each cleaning adds one.
  // The shard file check below holds for such paths all the same.
  const std::size_t volume = web::windowsVolumeNameLength(url);
  FUZZ_CHECK(volume <= url.size());
  const std::string wclean = web::windowsClean(url);
  if (volume < url.size()) FUZZ_CHECK(web::windowsClean(wclean) == wclean);

  // The shard file: strictly below <dataDir>/shards, no step up or aside.
  if (auto file = web::shardFilePath(dataDir, url)) {
    std::string base(dataDir);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.starts_with("./")) base.erase(0, 2);
    const std::string prefix = base.empty()  ? "shards/"
                               : base == "/" ? "/shards/"
                                             : base + "/shards/";
    FUZZ_CHECK(file->starts_with(prefix) && file->size() > prefix.size());
    FUZZ_CHECK(!hasDotOrEmptyElement(std::string_view(*file).substr(prefix.size())));
    FUZZ_CHECK(file->find(':') == std::string::npos);
  }

  // A safe path element is one element, on every platform.
  if (narv::shards::isSafePathElement(url)) {
    FUZZ_CHECK(!url.empty() &&
               url.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos);
    FUZZ_CHECK(url != "." && url != "..");
  }
  return 0;
}
