// Writing JSON text: string escaping, number forms and the streaming Writer.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"

namespace narv::json {

namespace {

// Bytes below 0x80 that are copied unchanged inside a string.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      // Other control bytes and <, >, &.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
      return;
    }
  }
}

// Appends a decimal integer.
template <class Int>
void appendInteger(std::string& out, Int v) {
  // The longest 64-bit results, INT64_MIN and UINT64_MAX, take 20 characters, so to_chars cannot
  // run out of room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits of a finite float, laid out without an exponent
// when 1e-6 <= |v| < 1e21 (compared at the value's own precision) and with
// one otherwise.
template <class F>
bool appendFloating(std::string& out, F v) {
  // Nothing has been appended at this point, so after a false return the caller can still write
  // something in the number's place.
  if (!std::isfinite(v)) return false;
  // Zero would otherwise fall below the 1e-6 limit and come out as 0e+00.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  // Scientific form gives the shortest digits: [-]d[.ddd]e(+|-)xx[x].
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const F a = std::fabs(v);
  if (a < F(1e-6) || a >= F(1e21)) {
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    // A two-digit negative exponent loses its leading zero: e-07 -> e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // 1.5e-07 becomes 1.5e-7, while e-10 and e-100 do not match and stay. Positive exponents on
      // this branch are at least 21, so they have no leading zero to lose.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* e =
      static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(r.ptr - p)));
  // The shortest round-trip form has at most 17 significant digits for a double and 9 for a float.
  char digits[32];
  std::size_t nd = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp);
  // The value is 0.d1d2...dn * 10^(exp + 1).
  if (exp < 0) {
    out += "0.";
    // For 1.5e-05, exp is -5: four zeros, then the digits 15, giving 0.000015.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return true;
  }
  // With 1.2e+03 the two digits are padded to four, giving 1200; with 1.2345e+02 the point goes
  // after the third digit, giving 123.45.
  const auto intDigits = static_cast<std::size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out += '.';
    out.append(digits + intDigits, nd - intDigits);
  }
  return true;
}

// Call only for a value that appendFloating refused: a finite one would be reported as an
// infinity.
template <class F>
Error unsupportedFloat(F v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      appendEscapedAscii(out, c);
      run = ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      // Only one byte is skipped, so decoding resumes at the very next byte and a broken sequence
      // can yield several replacements.
      out += "\\ufffd";
      run = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // These two separators are legal inside JSON strings, but JavaScript before ES2019 treated
      // them as line ends in string literals.
      out.append(s.data() + run, i - run);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      run = i;
    } else {
      i += len;
    }
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

bool appendDouble(std::string& out, double v) { return appendFloating(out, v); }

bool appendFloat(std::string& out, float v) { return appendFloating(out, v); }

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// Each entry of open_ stands for one open container and tells whether it already has an element,
// which decides the comma. A value right after its key gets neither comma nor line break, because
// key() came through here first and wrote them.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = true;
  if (style_ == Style::Indented) newline(open_.size());
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void Writer::uinteger(std::uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void Writer::number(double v) {
  beforeValue();
  if (!appendDouble(out_, v)) {
    // The first failure is kept; later ones do not replace it.
    if (!error_) error_ = unsupportedFloat(v);
    out_ += "null";  // keeps the output well formed; callers discard it
  }
}

void Writer::number32(float v) {
  beforeValue();
  if (!appendFloat(out_, v)) {
    if (!error_) error_ = unsupportedFloat(v);
    out_ += "null";
  }
}

// The literal goes out unchecked and unescaped, so it must already be a valid JSON number.
void Writer::numberText(std::string_view literal) {
  beforeValue();
  out_ += literal;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue(), which has to mark the element in the parent's entry, not in this
  // new one.
  open_.push_back(false);
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += style_ == Style::Indented ? ": " : ":";
  afterKey_ = true;
}

void Writer::endObject() {
  const bool any = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  // The entry is popped first, so the bracket lines up with the line that opened the container. An
  // empty container stays on one line as {}.
  if (any && style_ == Style::Indented) newline(open_.size());
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  open_.push_back(false);
}

void Writer::endArray() {
  const bool any = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (any && style_ == Style::Indented) newline(open_.size());
  out_ += ']';
}

void Writer::value(const Value& root) {
  // An explicit stack, so that deeply nested values cannot exhaust the
  // thread's stack.
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->kind) {
        case Value::Kind::Null:
          null();
          break;
        case Value::Kind::Bool:
          boolean(v->boolean);
          break;
        case Value::Kind::Number:
          numberText(v->text);
          break;
        case Value::Kind::String:
          string(v->text);
          break;
        case Value::Kind::Array:
          beginArray();
          stack.push_back({v, 0});
          break;
        case Value::Kind::Object:
          beginObject();
          stack.push_back({v, 0});
          break;
      }
      v = nullptr;
    }
    if (stack.empty()) return;
    // Fetched anew on each pass, since a push_back above may have moved the frames.
    Frame& top = stack.back();
    if (top.container->kind == Value::Kind::Array) {
      if (top.next < top.container->items.size()) {
        // The index advances before the child is written, so this frame resumes at the next
        // element once the child is finished.
        v = &top.container->items[top.next++];
      } else {
        endArray();
        stack.pop_back();
      }
    } else {
      if (top.next < top.container->members.size()) {
        const auto& [name, member] = top.container->members[top.next++];
        // Sets afterKey_, which the member's value consumes on the next pass. Members with equal
        // names are all written, in stored order.
        key(name);
        v = &member;
      } else {
        endObject();
        stack.pop_back();
      }
    }
  }
}

}  // namespace narv::json
