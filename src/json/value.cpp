// Value helpers, member-name matching and the number/type checks used when
// binding decoded values to C++ types.
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "json/json.h"

namespace narv::json {

namespace {

bool hasChildren(const Value& v) { return !v.items.empty() || !v.members.empty(); }

void copyScalars(Value& to, const Value& from) {
  to.kind = from.kind;
  to.boolean = from.boolean;
  to.text = from.text;
}

}  // namespace

Value::Value(const Value& other) : kind(other.kind), boolean(other.boolean), text(other.text) {
  if (!hasChildren(other)) return;
  // Each entry: a copy whose children are still to be filled in, and its
  // source. A vector's elements are all added before any of them is
  // descended into, so the pointers stay valid.
  std::vector<std::pair<Value*, const Value*>> todo{{this, &other}};
  while (!todo.empty()) {
    auto [to, from] = todo.back();
    todo.pop_back();
    to->items.reserve(from->items.size());
    for (const Value& src : from->items) {
      Value& dst = to->items.emplace_back();
      copyScalars(dst, src);
      if (hasChildren(src)) todo.emplace_back(&dst, &src);
    }
    to->members.reserve(from->members.size());
    for (const auto& [name, src] : from->members) {
      Value& dst = to->members.emplace_back(name, Value()).second;
      copyScalars(dst, src);
      if (hasChildren(src)) todo.emplace_back(&dst, &src);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // `other` may live inside this value; take it out before the old contents
  // go away (with `taken`).
  Value taken(std::move(other));
  kind = taken.kind;
  boolean = taken.boolean;
  text.swap(taken.text);
  items.swap(taken.items);
  members.swap(taken.members);
  return *this;
}

Value::~Value() {
  // Children that have children of their own are moved out to a flat list
  // and taken apart one by one, so no destructor call goes more than a few
  // levels deep. Leaves and flat containers take the quick path.
  if (!hasChildren(*this)) return;
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    for (Value& child : v.items) {
      if (hasChildren(child)) pending.push_back(std::move(child));
    }
    for (auto& member : v.members) {
      if (hasChildren(member.second)) pending.push_back(std::move(member.second));
    }
  };
  detach(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

Value Value::fromBool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::fromString(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::number(std::string literal) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(literal);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value Value::object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "unknown";
}

namespace detail {

Error typeError(const Value& v, std::string_view where, std::string_view typeName) {
  std::string msg = "json: cannot unmarshal ";
  msg += kindName(v.kind);
  if (v.kind == Value::Kind::Number) {
    msg += ' ';
    msg += v.text;
  }
  // "Record.field" names a field; a bare record name (or nothing) is the
  // top-level value itself.
  if (where.find('.') != std::string_view::npos) {
    msg += " into field ";
    msg += where;
  } else {
    msg += " into value";
  }
  msg += " of type ";
  msg += typeName;
  return Error(std::move(msg));
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is an integer literal: optional '-', then digits only.
bool isIntegerLiteral(std::string_view s, bool allowMinus) {
  if (allowMinus && !s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Whether `s` is a number as the JSON grammar writes it.
bool isNumberLiteral(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i == n;
}

// For a well-formed literal that the float parser reported as out of range:
// whether it is too small (rounds to zero) rather than too large. Decides by
// the decimal exponent of the leading nonzero digit.
bool isTinyLiteral(std::string_view s) {
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  std::size_t i = 0;
  if (s[i] == '-') ++i;
  std::int64_t lead = 0;  // decimal exponent of the first nonzero digit
  bool found = false;
  std::int64_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) {
    if (!found && s[i] != '0') found = true;
    if (found && intDigits < kCap) ++intDigits;
    ++i;
  }
  if (found) {
    lead = intDigits - 1;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::int64_t pos = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (pos < kCap) ++pos;
      if (!found && s[i] != '0') {
        found = true;
        lead = -pos;
      }
      ++i;
    }
  }
  if (!found) return true;
  std::int64_t exp = 0;
  if (i < s.size()) {  // 'e' or 'E'
    ++i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
      neg = s[i] == '-';
      ++i;
    }
    for (; i < s.size(); ++i) {
      if (exp < kCap) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp < 0;
}

template <class F>
Result<void> readFloating(const Value& v, F& out, std::string_view where,
                          std::string_view typeName) {
  if (v.kind != Value::Kind::Number || !isNumberLiteral(v.text)) {
    return typeError(v, where, typeName);
  }
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  F parsed{};
  auto [ptr, ec] = std::from_chars(first, last, parsed);
  if (ec == std::errc::result_out_of_range && isTinyLiteral(v.text)) {
    parsed = v.text.front() == '-' ? -F(0) : F(0);
  } else if (ec != std::errc() || ptr != last) {
    return typeError(v, where, typeName);
  }
  out = parsed;
  return {};
}

}  // namespace

Result<void> readInt(const Value& v, std::int64_t& out, std::string_view where) {
  if (v.kind != Value::Kind::Number || !isIntegerLiteral(v.text, true)) {
    return typeError(v, where, "int64");
  }
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  std::int64_t parsed = 0;
  auto [ptr, ec] = std::from_chars(first, last, parsed);
  if (ec != std::errc() || ptr != last) return typeError(v, where, "int64");
  out = parsed;
  return {};
}

Result<void> readUint(const Value& v, std::uint64_t& out, std::string_view where) {
  if (v.kind != Value::Kind::Number || !isIntegerLiteral(v.text, false)) {
    return typeError(v, where, "uint64");
  }
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  std::uint64_t parsed = 0;
  auto [ptr, ec] = std::from_chars(first, last, parsed);
  if (ec != std::errc() || ptr != last) return typeError(v, where, "uint64");
  out = parsed;
  return {};
}

Result<void> readDouble(const Value& v, double& out, std::string_view where) {
  return readFloating(v, out, where, "float64");
}

Result<void> readFloat(const Value& v, float& out, std::string_view where) {
  return readFloating(v, out, where, "float32");
}

int matchField(const std::vector<std::string_view>& keys, std::string_view name) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equalFold(keys[i], name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail

}  // namespace narv::json
