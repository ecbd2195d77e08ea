// Reading JSON text into Values. The parser keeps open containers on an
// explicit stack, so nesting depth costs heap, never the thread's stack.

#include <algorithm>

#include "json/json.h"

namespace narv::json {

namespace {

constexpr std::size_t kMaxDepth = 10000;

enum class Mode { Whole, First };

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How an offending byte is shown in messages: 'x', '\'', '\n', '\x01', '\xff'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// One parse of one input. The step functions return false on failure, with
// the message left in error_.
class Parser {
 public:
  // `keep` false checks the syntax only: containers stay empty and string
  // contents are not kept, so any input is checked in constant memory (apart
  // from the nesting stack).
  Parser(std::string_view in, Mode mode, std::size_t offset = 0, bool keep = true)
      : in_(in),
        p_(reinterpret_cast<const unsigned char*>(in.data()) + std::min(offset, in.size())),
        end_(reinterpret_cast<const unsigned char*>(in.data()) + in.size()),
        mode_(mode),
        keep_(keep) {}

  Result<Value> run();

  // For Cursor: read one string (p_ at its opening quote) or number.
  bool readString(std::string& out) {
    if (atEnd() || *p_ != '"') return false;
    ++p_;
    return parseString(out);
  }
  bool readNumber(Value& out) { return !atEnd() && parseNumber(out); }
  std::size_t offset() const {
    return static_cast<std::size_t>(p_ - reinterpret_cast<const unsigned char*>(in_.data()));
  }

 private:
  struct Frame {
    Value container;  // Array or Object under construction
    std::string key;  // Object: the key of the member being read
  };

  bool atEnd() const { return p_ == end_; }
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  // Failure helpers; each returns false so callers can `return fail...`.
  bool failChar(unsigned char c, std::string_view context) {
    std::string msg = "invalid character ";
    msg += quoteChar(c);
    msg += ' ';
    msg += context;
    error_ = Error(std::move(msg));
    return false;
  }
  bool failEnd() {
    error_ = Error(mode_ == Mode::Whole ? "unexpected end of JSON input" : "unexpected EOF");
    return false;
  }

  bool parseString(std::string& out);
  bool parseEscape(std::string& out);
  bool readHex4(char32_t& out);
  bool peekHex4(const unsigned char* at, char32_t& out) const;
  bool parseNumber(Value& out);
  bool parseLiteral(std::string_view word);
  bool parseKey(std::string& key);

  std::string_view in_;
  const unsigned char* p_;
  const unsigned char* end_;
  Mode mode_;
  bool keep_ = true;
  std::optional<Error> error_;
};

// p_ is just past the opening quote; on success just past the closing one.
bool Parser::parseString(std::string& out) {
  for (;;) {
    const unsigned char* run = p_;
    while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    if (keep_) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    if (atEnd()) return failEnd();
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!parseEscape(out)) return false;
      if (!keep_) out.clear();
      continue;
    }
    if (c < 0x20) return failChar(c, "in string literal");
    char32_t cp = 0;
    const auto offset =
        static_cast<std::size_t>(p_ - reinterpret_cast<const unsigned char*>(in_.data()));
    const std::size_t len = decodeUtf8(in_, offset, cp);
    if (len == 0) {
      if (keep_) out += kReplacement;
      ++p_;
    } else {
      if (keep_) out.append(reinterpret_cast<const char*>(p_), len);
      p_ += len;
    }
  }
}

bool Parser::readHex4(char32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (atEnd()) return failEnd();
    const int h = hexValue(*p_);
    if (h < 0) return failChar(*p_, "in \\u hexadecimal character escape");
    out = (out << 4) | static_cast<char32_t>(h);
    ++p_;
  }
  return true;
}

// Reads `\uXXXX` at `at` without moving; false when it is not there in full.
bool Parser::peekHex4(const unsigned char* at, char32_t& out) const {
  if (end_ - at < 6 || at[0] != '\\' || at[1] != 'u') return false;
  out = 0;
  for (int k = 2; k < 6; ++k) {
    const int h = hexValue(at[k]);
    if (h < 0) return false;
    out = (out << 4) | static_cast<char32_t>(h);
  }
  return true;
}

// p_ is just past the backslash.
bool Parser::parseEscape(std::string& out) {
  if (atEnd()) return failEnd();
  const unsigned char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += static_cast<char>(c);
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      --p_;
      return failChar(c, "in string escape code");
  }
  char32_t cp = 0;
  if (!readHex4(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Only a high surrogate directly followed by an escaped low one forms a
    // pair; anything else is replaced, and a following escape is read on
    // its own.
    char32_t low = 0;
    if (cp <= 0xDBFF && peekHex4(p_, low) && low >= 0xDC00 && low <= 0xDFFF) {
      p_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      cp = 0xFFFD;
    }
  }
  appendUtf8(out, cp);
  return true;
}

// p_ is at '-' or a digit.
bool Parser::parseNumber(Value& out) {
  const unsigned char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (atEnd()) return failEnd();
    if (!isDigit(*p_)) return failChar(*p_, "in numeric literal");
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (atEnd()) return failEnd();
    if (!isDigit(*p_)) return failChar(*p_, "after decimal point in numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (atEnd()) return failEnd();
    if (!isDigit(*p_)) return failChar(*p_, "in exponent of numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  out.kind = Value::Kind::Number;
  out.text.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  return true;
}

// p_ is at the first letter of `word` (true, false or null).
bool Parser::parseLiteral(std::string_view word) {
  ++p_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (atEnd()) return failEnd();
    if (*p_ != static_cast<unsigned char>(word[k])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting ";
      context += quoteChar(static_cast<unsigned char>(word[k]));
      context += ')';
      return failChar(*p_, context);
    }
    ++p_;
  }
  return true;
}

// An object key and its colon, white space around both skipped; p_ is at
// the first byte after the '{' or ','. On success p_ is at the value.
bool Parser::parseKey(std::string& key) {
  skipSpace();
  if (atEnd()) return failEnd();
  if (*p_ != '"') return failChar(*p_, "looking for beginning of object key string");
  ++p_;
  key.clear();
  if (!parseString(key)) return false;
  skipSpace();
  if (atEnd()) return failEnd();
  if (*p_ != ':') return failChar(*p_, "after object key");
  ++p_;
  skipSpace();
  if (atEnd()) return failEnd();
  return true;
}

Result<Value> Parser::run() {
  skipSpace();
  if (atEnd()) {
    return Error(mode_ == Mode::Whole ? "unexpected end of JSON input" : "EOF");
  }
  std::vector<Frame> stack;
  Value done;  // the value most recently completed
  for (;;) {
    // Here p_ is at the first byte of a value (white space skipped, not at
    // the end).
    const unsigned char c = *p_;
    bool ok = true;
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= kMaxDepth) {
          failChar(c, "exceeded max depth");
          return *error_;
        }
        ++p_;
        Frame& f = stack.emplace_back();
        f.container.kind = c == '{' ? Value::Kind::Object : Value::Kind::Array;
        skipSpace();
        if (atEnd()) {
          failEnd();
          return *error_;
        }
        const unsigned char close = c == '{' ? '}' : ']';
        if (*p_ == close) {
          ++p_;
          done = std::move(f.container);
          stack.pop_back();
          break;
        }
        // A container was opened: its first value comes next.
        if (c == '{' && !parseKey(f.key)) return *error_;
        continue;
      }
      case '"':
        ++p_;
        done = Value{};
        done.kind = Value::Kind::String;
        ok = parseString(done.text);
        break;
      case 't':
        done = Value::fromBool(true);
        ok = parseLiteral("true");
        break;
      case 'f':
        done = Value::fromBool(false);
        ok = parseLiteral("false");
        break;
      case 'n':
        done = Value{};
        ok = parseLiteral("null");
        break;
      default:
        if (c == '-' || isDigit(c)) {
          done = Value{};
          ok = parseNumber(done);
        } else {
          failChar(c, "looking for beginning of value");
          return *error_;
        }
        break;
    }
    if (!ok) return *error_;

    // `done` holds a complete value: hand it to the enclosing containers,
    // closing as many as end here.
    for (;;) {
      if (stack.empty()) {
        if (mode_ == Mode::Whole) {
          skipSpace();
          if (!atEnd()) {
            return Error("invalid character " + quoteChar(*p_) + " after top-level value");
          }
        }
        return done;
      }
      Frame& top = stack.back();
      const bool isObject = top.container.kind == Value::Kind::Object;
      if (!keep_) {
        // Checking only: nothing is collected.
      } else if (isObject) {
        top.container.members.emplace_back(std::move(top.key), std::move(done));
      } else {
        top.container.items.push_back(std::move(done));
      }
      skipSpace();
      if (atEnd()) {
        failEnd();
        return *error_;
      }
      const unsigned char d = *p_;
      if (d == ',') {
        ++p_;
        if (isObject) {
          if (!parseKey(top.key)) return *error_;
        } else {
          skipSpace();
          if (atEnd()) {
            failEnd();
            return *error_;
          }
        }
        break;  // next value
      }
      const unsigned char close = isObject ? '}' : ']';
      if (d == close) {
        ++p_;
        done = std::move(top.container);
        stack.pop_back();
        continue;
      }
      failChar(d, isObject ? "after object key:value pair" : "after array element");
      return *error_;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view doc) { return Parser(doc, Mode::Whole).run(); }

Result<Value> parseFirst(std::string_view body) { return Parser(body, Mode::First).run(); }

Result<void> validate(std::string_view doc) {
  auto checked = Parser(doc, Mode::Whole, 0, /*keep=*/false).run();
  if (!checked) return checked.error();
  return {};
}

// The Cursor trusts that validate() accepted its document, but every step
// stays inside the text and moves forward, so other input gives wrong values,
// never a fault or a loop without end.

void Cursor::skipSpace() {
  while (pos_ < doc_.size() && isSpace(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
}

std::size_t Cursor::offset() {
  skipSpace();
  return pos_;
}

Value::Kind Cursor::peek() {
  skipSpace();
  if (pos_ >= doc_.size()) return Value::Kind::Null;
  switch (doc_[pos_]) {
    case '{':
      return Value::Kind::Object;
    case '[':
      return Value::Kind::Array;
    case '"':
      return Value::Kind::String;
    case 't':
    case 'f':
      return Value::Kind::Bool;
    case 'n':
      return Value::Kind::Null;
    default:
      return Value::Kind::Number;
  }
}

void Cursor::skipString() {
  ++pos_;  // the opening quote
  while (pos_ < doc_.size()) {
    const char c = doc_[pos_++];
    if (c == '\\') {
      if (pos_ < doc_.size()) ++pos_;
    } else if (c == '"') {
      return;
    }
  }
}

void Cursor::skip() {
  skipSpace();
  if (pos_ >= doc_.size()) return;
  const char first = doc_[pos_];
  if (first == '"') return skipString();
  if (first != '{' && first != '[') {
    // A number or a literal runs up to the next delimiter.
    const std::size_t start = pos_;
    while (pos_ < doc_.size()) {
      const char c = doc_[pos_];
      if (isSpace(static_cast<unsigned char>(c)) || c == ',' || c == ']' || c == '}' || c == ':') {
        break;
      }
      ++pos_;
    }
    if (pos_ == start) ++pos_;
    return;
  }
  std::size_t depth = 0;
  while (pos_ < doc_.size()) {
    const char c = doc_[pos_];
    if (c == '"') {
      skipString();
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return;
    }
  }
}

Value Cursor::scalar() {
  const Value::Kind kind = peek();
  Value v;
  if (kind == Value::Kind::String || kind == Value::Kind::Number) {
    Parser p(doc_, Mode::First, pos_);
    if (kind == Value::Kind::String) {
      v.kind = Value::Kind::String;
      p.readString(v.text);
    } else {
      p.readNumber(v);
    }
    pos_ = std::min(std::max(p.offset(), pos_ + 1), doc_.size());
    return v;
  }
  if (kind == Value::Kind::Bool) v = Value::fromBool(doc_[pos_] == 't');
  v.kind = kind;
  skip();
  return v;
}

Value Cursor::tree() {
  skipSpace();
  Parser p(doc_, Mode::First, pos_);
  auto v = p.run();
  pos_ = std::min(std::max(p.offset(), pos_ + 1), doc_.size());
  return v ? std::move(*v) : Value{};
}

void Cursor::enterContainer() {
  skipSpace();
  if (pos_ < doc_.size()) ++pos_;
}

bool Cursor::nextMember(std::string& name) {
  skipSpace();
  if (pos_ < doc_.size() && doc_[pos_] == ',') {
    ++pos_;
    skipSpace();
  }
  if (pos_ >= doc_.size() || doc_[pos_] != '"') {
    if (pos_ < doc_.size()) ++pos_;  // the closing brace
    return false;
  }
  name.clear();
  Parser p(doc_, Mode::First, pos_);
  p.readString(name);
  pos_ = std::min(std::max(p.offset(), pos_ + 1), doc_.size());
  skipSpace();
  if (pos_ < doc_.size() && doc_[pos_] == ':') ++pos_;
  return true;
}

bool Cursor::nextItem() {
  skipSpace();
  if (pos_ < doc_.size() && doc_[pos_] == ',') {
    ++pos_;
    skipSpace();
  }
  if (pos_ >= doc_.size() || doc_[pos_] == ']' || doc_[pos_] == '}') {
    if (pos_ < doc_.size()) ++pos_;
    return false;
  }
  return true;
}

Result<void> readArrayItems(Cursor& c, std::string_view where,
                            const std::function<Result<void>(Cursor&)>& onItem) {
  if (c.peek() != Value::Kind::Array) return detail::typeError(c.scalar(), where, "array");
  c.enterContainer();
  while (c.nextItem()) {
    const std::size_t at = c.offset();
    if (auto r = onItem(c); !r) return r;
    if (c.offset() == at) c.skip();
  }
  return {};
}

}  // namespace narv::json
