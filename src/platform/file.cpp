// The parts of the file unit that are the same on every system.
#include "platform/file.h"

#include <random>

namespace narv::platform {

namespace {

// Makes and recognises random name endings, words error messages, and repeats partial reads until
// a buffer is full. uniqueSuffix and isUniqueName both depend on kUniqueDigits, so the two stay in
// step when it changes. The reading loops rest on read and readAt and pass their errors on
// unchanged.
constexpr std::size_t kUniqueDigits = 16;

// Appends kUniqueDigits random lower-case hexadecimal digits to `out`.
void appendRandomHex(std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device rd;
  std::size_t want = out.size() + kUniqueDigits;
  while (out.size() < want) {
    auto v = rd();
    // One 32-bit draw yields eight digits, lowest four bits first, so 16 digits take two draws.
    for (int i = 0; i < 8 && out.size() < want; ++i, v >>= 4) out += kDigits[v & 15];
  }
}

}  // namespace

std::string uniqueSuffix() {
  std::string out(1, '-');
  appendRandomHex(out);
  return out;
}

Error pathError(std::string_view op, const std::string& path, int code) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errorText(code);
  return Error(std::move(msg));
}

std::string errorText(const std::error_code& ec) {
  // Only system codes suit the integer overload; another category numbers its errors its own way,
  // so its own message is used.
  if (ec.category() == std::system_category()) return errorText(ec.value());
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(std::string_view op, const std::string& path, const std::error_code& ec) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errorText(ec);
  return Error(std::move(msg));
}

Result<std::size_t> File::readFull(char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = read(buf + done, n - done);
    if (!got) return got.error();
    // The file ended early: this is success with a short count, which the caller must compare with
    // `n`.
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

Result<std::size_t> File::readFullAt(char* buf, std::size_t n, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < n) {
    auto got = readAt(buf + done, n - done, offset + done);
    if (!got) return got.error();
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

bool isUniqueName(std::string_view name) {
  // The 2 covers the dash and at least one prefix character, so a bare suffix of 17 characters is
  // refused.
  if (name.size() < kUniqueDigits + 2) return false;
  std::string_view tail = name.substr(name.size() - kUniqueDigits);
  if (name[name.size() - kUniqueDigits - 1] != '-') return false;
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace narv::platform
