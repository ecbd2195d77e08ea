// File sending on Windows: each block of the file is read with an
// overlapped read at its offset, completed through the I/O completion port
// that runs the connections (Asio's random-access handle), then written
// asynchronously. No network thread ever waits for the disk.
//
// TransmitFile would save the copy through user space, but the client and
// workstation editions of Windows - what volunteers run - allow two
// TransmitFile transfers at a time and queue the rest, so two slow clients
// would hold every other download of /shards/ back.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/windows/random_access_handle.hpp>

#include "platform/send_file.h"

namespace narv::platform {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBlock = 256 * 1024;

asio::awaitable<bool> writeAll(tcp::socket& socket, SendWatchdog& watchdog, std::string_view text) {
  while (!text.empty()) {
    watchdog.arm();
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(text), tuple);
    if (ec) co_return false;
    text.remove_prefix(n);
    watchdog.progress();
  }
  co_return true;
}

// The file open for reads through the completion port: a second handle of
// the same open file, which Asio owns and closes. None when the file cannot
// be read that way; the reads then block (they never do for files of
// openForServing).
std::optional<asio::windows::random_access_handle> overlappedReader(tcp::socket& socket,
                                                                    const File& file) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(file.nativeHandle()),
                       GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return std::nullopt;
  }
  std::optional<asio::windows::random_access_handle> reader(std::in_place, socket.get_executor());
  boost::system::error_code ec;
  reader->assign(dup, ec);
  if (ec) {
    CloseHandle(dup);
    return std::nullopt;
  }
  return reader;
}

}  // namespace

asio::awaitable<bool> sendPieces(tcp::socket& socket, const std::vector<SendPiece>& pieces,
                                 std::chrono::steady_clock::duration idleTimeout) {
  SendWatchdog watchdog(socket, idleTimeout);
  std::uint64_t largest = 0;
  for (const SendPiece& p : pieces) {
    if (p.file != nullptr) largest = std::max(largest, p.length);
  }
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(largest, kBlock)));
  const File* readerFile = nullptr;
  std::optional<asio::windows::random_access_handle> reader;
  for (const SendPiece& p : pieces) {
    if (!co_await writeAll(socket, watchdog, p.text)) co_return false;
    if (p.file == nullptr || p.length == 0) continue;
    if (p.file != readerFile) {
      reader.reset();
      reader = overlappedReader(socket, *p.file);
      readerFile = p.file;
    }
    std::uint64_t offset = p.offset, length = p.length;
    while (length > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
      std::size_t got = 0;
      if (reader) {
        auto [ec, n] =
            co_await reader->async_read_some_at(offset, asio::buffer(buf.data(), want), tuple);
        if (ec) co_return false;  // a read error, or the file ends before its piece
        got = n;
      } else {
        auto n = p.file->readAt(buf.data(), want, offset);
        if (!n) co_return false;
        got = *n;
      }
      if (got == 0) co_return false;  // the file is shorter than announced
      if (!co_await writeAll(socket, watchdog, std::string_view(buf.data(), got))) co_return false;
      offset += got;
      length -= got;
    }
  }
  co_return true;
}

}  // namespace narv::platform
