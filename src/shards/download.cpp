#include "shards/download.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "base/log_safe.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"
#include "platform/encoding.h"
#include "platform/file.h"

namespace narv::shards {

namespace {

constexpr std::size_t kIoBuffer = 1 << 20;

// Receives one source's body: into the temporary file and the hash at once,
// written in large blocks, never more than `limit` bytes.
class PartialFile {
 public:
  PartialFile(std::string path, std::int64_t limit) : path_(std::move(path)), limit_(limit) {}

  // The body always goes to a new file: a leftover of an interrupted run is
  // removed first, and a link planted at the name is removed, never written
  // through.
  Result<void> open() {
    if (auto r = platform::removeFile(path_); !r) return r;
    auto file = platform::File::createNew(path_, 0640);
    if (!file) return file.error();
    file_ = std::move(*file);
    buffer_.reserve(kIoBuffer);
    return {};
  }

  // False once the body has gone past the limit or the disk refused it.
  bool append(const char* data, std::size_t n) {
    std::int64_t room = limit_ - count_;
    std::size_t take =
        room <= 0 ? 0 : static_cast<std::size_t>(std::min(room, static_cast<std::int64_t>(n)));
    count_ += static_cast<std::int64_t>(take);
    hash_.update(data, take);
    while (take > 0) {
      std::size_t part = std::min(take, kIoBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), data, data + part);
      data += part;
      take -= part;
      if (buffer_.size() == kIoBuffer && !flush()) return false;
    }
    return count_ < limit_;
  }

  // Flushes and closes the file; false when any write failed.
  bool finish() {
    bool ok = !failed_ && flush() && file_.sync().ok();
    ok = file_.close().ok() && ok;
    return ok;
  }

  std::int64_t count() const { return count_; }
  std::string digestHex() {
    auto d = hash_.finish();
    return hexEncode(d.data(), d.size());
  }

 private:
  bool flush() {
    if (!buffer_.empty() && !file_.writeAll({buffer_.data(), buffer_.size()})) failed_ = true;
    buffer_.clear();
    return !failed_;
  }

  std::string path_;
  std::int64_t limit_;
  platform::File file_;
  std::int64_t count_ = 0;
  bool failed_ = false;
  std::vector<char> buffer_;
  SHA256 hash_;
};

}  // namespace

Verified verifyShardFile(const std::string& path, const Shard& shard) {
  auto d = digestFile(path, shard.size);
  if (!d || d->tooLong || d->size != shard.size || d->sha256 != shard.sha256) return {};
  return Verified{true, d->size};
}

Result<void> downloadShard(net::HttpClient& client, const std::vector<std::string>& sources,
                           const std::string& path, const Shard& shard) {
  if (sources.empty()) return Error("no shard source available");
  const std::string partial = path + std::string(kPartialSuffix);
  // One byte more than the shard is enough to tell an over-long body.
  const std::int64_t limit = shard.size < std::numeric_limits<std::int64_t>::max()
                                 ? std::max<std::int64_t>(shard.size, -1) + 1
                                 : shard.size;
  std::optional<Error> last;
  for (const auto& url : sources) {
    std::unique_ptr<PartialFile> file;
    std::optional<Error> stopAll;  // the temporary file cannot be written at all
    std::optional<Error> refused;  // a status outside 2xx
    net::ResponseSink sink;
    sink.onStatus = [&](long status) {
      if (status < 200 || status > 299) {
        refused = Error(safeURL(url) + " HTTP " + std::to_string(status));
        return false;
      }
      file = std::make_unique<PartialFile>(partial, limit);
      if (auto r = file->open(); !r) {
        stopAll = r.error();
        file.reset();
        return false;
      }
      return true;
    };
    sink.onData = [&](const char* data, std::size_t n) { return file->append(data, n); };

    net::HttpRequest request;
    request.url = url;
    request.receiveBuffer = 512 * 1024;
    auto sent = client.perform(request, sink);
    if (stopAll) return *stopAll;
    if (refused) {
      last = std::move(refused);
      continue;
    }
    if (!file) {  // no response at all
      last = sent ? Error(safeURL(url) + ": no response") : sent.error();
      continue;
    }
    bool written = file->finish();
    std::error_code ec;
    if (sent && written && file->count() == shard.size && file->digestHex() == shard.sha256) {
      if (auto r = renameDurable(partial, path); !r) {
        std::filesystem::remove(platform::pathFromUtf8(partial), ec);
        return r.error();
      }
      return {};
    }
    std::filesystem::remove(platform::pathFromUtf8(partial), ec);
    last = Error("downloaded shard failed size/hash verification");
  }
  return *last;
}

}  // namespace narv::shards
