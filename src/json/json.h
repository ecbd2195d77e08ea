// The one JSON codec of the program.
//
// Writing: compact (server requests, local replies) or two-space indented
// (files). Strings escape <, > and & as \u003c, \u003e, \u0026, U+2028/2029 as
// \u2028/\u2029, 0x08/0x0C as \b/\f, other control bytes as \u00xx, and every
// byte that does not start a valid UTF-8 sequence as \ufffd. Floats use the
// shortest round-trip digits, with an exponent only below 1e-6 or from 1e21.
//
// Reading: a whole document (trailing content is an error) or the first value
// of a body (what follows is not looked at; empty input is "EOF", input cut
// short is "unexpected EOF"). Numbers keep their literal text.
//
// Records: a type T that declares
//     static const json::Record<T>& jsonRecord();
// is written as an object with its fields in table order and read by matching
// member names to field keys, exact name first, then without regard to case.
// Unknown members are ignored, null leaves a field as it is, a value of the
// wrong kind is an error.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace narv::json {

// A decoded JSON value. Objects keep their members in document order,
// duplicates included (readers take the last one, as later members win).
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;          // Number: the literal as written. String: the decoded UTF-8.
  std::vector<Value> items;  // Array
  std::vector<std::pair<std::string, Value>> members;  // Object

  static Value null() { return {}; }
  static Value fromBool(bool b);
  static Value fromString(std::string s);
  static Value number(std::string literal);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<std::pair<std::string, Value>> members);

  bool isNull() const { return kind == Kind::Null; }
  // The last member named exactly `key`, or nullptr.
  const Value* find(std::string_view key) const;
};

// The special members are declared in the class and defined outside it:
// - Defaulted inside the class, they would be defined as soon as a type trait
//   asks about them, which with clang and libstdc++ in C++20 mode happens
//   while std::pair<std::string, Value> is still being instantiated and fails.
// - Copying and destruction (in value.cpp) walk nested values with an explicit
//   stack, so a value nested thousands of levels deep (the parser allows
//   10000) costs no deep recursion. Moving is cheap and shallow; a value may
//   be move-assigned from one of its own descendants.
inline Value::Value() = default;
inline Value::Value(Value&& other) noexcept = default;

// Name of a kind as decoder messages use it: "null", "bool", "number",
// "string", "array", "object".
std::string_view kindName(Value::Kind kind);

enum class Style { Compact, Indented };

// Appends the escaped, quoted form of `s` to `out`.
void appendString(std::string& out, std::string_view s);
// Appends the float form; false (nothing appended) for NaN and infinities.
bool appendDouble(std::string& out, double v);
bool appendFloat(std::string& out, float v);

// Streaming writer. Keeps the first error (a non-finite float); once an error
// is set, further output is undefined and should be discarded.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void number(double v);
  void number32(float v);
  void numberText(std::string_view literal);  // written verbatim
  void string(std::string_view s);
  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();
  void value(const Value& v);  // members in stored order

  const std::optional<Error>& error() const { return error_; }

 private:
  void beforeValue();
  void newline(std::size_t depth);

  std::string& out_;
  Style style_;
  // One entry per open container: whether it has any element yet.
  std::vector<bool> open_;
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// Parses one complete document; anything but white space after the value is
// an error.
Result<Value> parse(std::string_view doc);
// Parses the first value of `body`; what follows it is not examined.
Result<Value> parseFirst(std::string_view body);

// Checks that `doc` is one complete document, as parse() would, with
// parse()'s messages, but builds nothing: memory use does not grow with the
// size of the input.
Result<void> validate(std::string_view doc);

// Walks a document that validate() accepted, one value at a time, without
// building a tree; what decodeStreamed() and readStream() stand on. Offsets
// are byte positions in the document, so a value can be read again later by
// starting a Cursor at its offset.
class Cursor {
 public:
  explicit Cursor(std::string_view doc, std::size_t offset = 0) : doc_(doc), pos_(offset) {}

  // Offset of the next value (white space skipped).
  std::size_t offset();
  // Kind of the next value, without moving.
  Value::Kind peek();
  // Moves past the next value.
  void skip();
  // Reads the next value when it is null, a bool, a number or a string; an
  // array or an object is skipped and comes back empty, with its kind only.
  Value scalar();
  // Reads the next value whole.
  Value tree();
  // Steps into the array or object at the cursor.
  void enterContainer();
  // Inside an object: the next member's decoded name, the cursor then at its
  // value; false (and past the closing brace) when none is left.
  bool nextMember(std::string& name);
  // Inside an array: true with the cursor at the next element; false (and past
  // the closing bracket) when none is left.
  bool nextItem();

 private:
  void skipSpace();
  void skipString();

  std::string_view doc_;
  std::size_t pos_;
};

// Reads the array at the cursor one element at a time: `onItem` gets the
// cursor at each element (null ones too) and moves past it. A value other than
// an array is the error a std::vector field named `where` would give.
Result<void> readArrayItems(Cursor& c, std::string_view where,
                            const std::function<Result<void>(Cursor&)>& onItem);

// Member-name comparison used when matching record fields: Unicode simple
// case folding (base/text).
using narv::equalFold;

// ---------------------------------------------------------------------------
// Records and the generic encode/decode of C++ values.

template <class T>
struct Field {
  std::string_view key;
  std::function<void(Writer&, const T&)> write;
  std::function<Result<void>(const Value&, T&, std::string_view recordName)> read;
  // When set and true for a record, the member is left out when writing.
  std::function<bool(const T&)> omit = nullptr;
  // Reads the member straight from a Cursor. When not set, the member's value
  // is read into a Value and handed to `read`.
  std::function<Result<void>(Cursor&, T&, std::string_view recordName)> readStream = nullptr;
};

template <class T>
struct Record {
  std::string_view name;  // used in decoder messages
  std::vector<Field<T>> fields;
};

template <class T>
concept IsRecord = requires {
  { T::jsonRecord() } -> std::same_as<const Record<T>&>;
};

namespace detail {
Error typeError(const Value& v, std::string_view where, std::string_view typeName);
Result<void> readInt(const Value& v, std::int64_t& out, std::string_view where);
Result<void> readUint(const Value& v, std::uint64_t& out, std::string_view where);
Result<void> readDouble(const Value& v, double& out, std::string_view where);
Result<void> readFloat(const Value& v, float& out, std::string_view where);
// Index of the field that member `name` sets: exact key first, then equalFold.
// -1 when none.
int matchField(const std::vector<std::string_view>& keys, std::string_view name);
}  // namespace detail

// writeValue: one overload per supported C++ type.
inline void writeValue(Writer& w, const std::string& s) { w.string(s); }
inline void writeValue(Writer& w, std::string_view s) { w.string(s); }
inline void writeValue(Writer& w, const char* s) { w.string(s); }
inline void writeValue(Writer& w, bool b) { w.boolean(b); }
inline void writeValue(Writer& w, std::int64_t v) { w.integer(v); }
inline void writeValue(Writer& w, int v) { w.integer(v); }
inline void writeValue(Writer& w, std::uint64_t v) { w.uinteger(v); }
inline void writeValue(Writer& w, double v) { w.number(v); }
inline void writeValue(Writer& w, float v) { w.number32(v); }
inline void writeValue(Writer& w, const Value& v) { w.value(v); }

template <IsRecord T>
void writeValue(Writer& w, const T& record);
template <class T>
void writeValue(Writer& w, const std::vector<T>& list);
template <class T>
void writeValue(Writer& w, const std::map<std::string, T>& map);
template <class T>
void writeValue(Writer& w, const std::optional<T>& opt);

template <IsRecord T>
void writeValue(Writer& w, const T& record) {
  w.beginObject();
  for (const auto& f : T::jsonRecord().fields) {
    if (f.omit && f.omit(record)) continue;
    w.key(f.key);
    f.write(w, record);
  }
  w.endObject();
}

// A vector is a JSON array. (Absent and empty are the same thing here.)
template <class T>
void writeValue(Writer& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& item : list) writeValue(w, item);
  w.endArray();
}

// A map is an object with its members in ascending byte order of keys.
template <class T>
void writeValue(Writer& w, const std::map<std::string, T>& map) {
  w.beginObject();
  for (const auto& [k, v] : map) {
    w.key(k);
    writeValue(w, v);
  }
  w.endObject();
}

// An empty optional is null.
template <class T>
void writeValue(Writer& w, const std::optional<T>& opt) {
  if (opt) {
    writeValue(w, *opt);
  } else {
    w.null();
  }
}

// readValue: a null never reaches these (callers leave the target as it is).
inline Result<void> readValue(const Value& v, std::string& out, std::string_view where) {
  if (v.kind != Value::Kind::String) return detail::typeError(v, where, "string");
  out = v.text;
  return {};
}
inline Result<void> readValue(const Value& v, bool& out, std::string_view where) {
  if (v.kind != Value::Kind::Bool) return detail::typeError(v, where, "bool");
  out = v.boolean;
  return {};
}
inline Result<void> readValue(const Value& v, std::int64_t& out, std::string_view where) {
  return detail::readInt(v, out, where);
}
inline Result<void> readValue(const Value& v, std::uint64_t& out, std::string_view where) {
  return detail::readUint(v, out, where);
}
inline Result<void> readValue(const Value& v, double& out, std::string_view where) {
  return detail::readDouble(v, out, where);
}
inline Result<void> readValue(const Value& v, float& out, std::string_view where) {
  return detail::readFloat(v, out, where);
}
inline Result<void> readValue(const Value& v, Value& out, std::string_view) {
  out = v;
  return {};
}

template <IsRecord T>
Result<void> readValue(const Value& v, T& out, std::string_view where);
template <class T>
Result<void> readValue(const Value& v, std::vector<T>& out, std::string_view where);
template <class T>
Result<void> readValue(const Value& v, std::map<std::string, T>& out, std::string_view where);
template <class T>
Result<void> readValue(const Value& v, std::optional<T>& out, std::string_view where);

template <IsRecord T>
Result<void> readValue(const Value& v, T& out, std::string_view where) {
  const Record<T>& rec = T::jsonRecord();
  if (v.kind != Value::Kind::Object) {
    return detail::typeError(v, where.empty() ? rec.name : where, rec.name);
  }
  static const std::vector<std::string_view> keys = [&rec] {
    std::vector<std::string_view> k;
    k.reserve(rec.fields.size());
    for (const auto& f : rec.fields) k.push_back(f.key);
    return k;
  }();
  for (const auto& [name, member] : v.members) {
    int i = detail::matchField(keys, name);
    if (i < 0 || member.isNull()) continue;
    // A member that matches only without regard to case yields to one named
    // exactly like the field, wherever that one stands.
    if (keys[static_cast<std::size_t>(i)] != name && v.find(keys[static_cast<std::size_t>(i)])) {
      continue;
    }
    auto r = rec.fields[static_cast<std::size_t>(i)].read(member, out, rec.name);
    if (!r) return r;
  }
  return {};
}

template <class T>
Result<void> readValue(const Value& v, std::vector<T>& out, std::string_view where) {
  if (v.kind != Value::Kind::Array) return detail::typeError(v, where, "array");
  std::vector<T> items(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (v.items[i].isNull()) continue;
    auto r = readValue(v.items[i], items[i], where);
    if (!r) return r;
  }
  out = std::move(items);
  return {};
}

template <class T>
Result<void> readValue(const Value& v, std::map<std::string, T>& out, std::string_view where) {
  if (v.kind != Value::Kind::Object) return detail::typeError(v, where, "object");
  for (const auto& [name, member] : v.members) {
    T item{};
    if (!member.isNull()) {
      auto r = readValue(member, item, where);
      if (!r) return r;
    }
    out[name] = std::move(item);
  }
  return {};
}

template <class T>
Result<void> readValue(const Value& v, std::optional<T>& out, std::string_view where) {
  T item{};
  auto r = readValue(v, item, where);
  if (!r) return r;
  out = std::move(item);
  return {};
}

// readStream: what readValue does, read straight from a Cursor whose next
// value is not null, with the same results and messages. Records, vectors and
// strings never hold more than their decoded content; other kinds go through
// a Value of the member alone.
namespace detail {
template <IsRecord T>
const std::vector<std::string_view>& recordKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    for (const auto& f : T::jsonRecord().fields) k.push_back(f.key);
    return k;
  }();
  return keys;
}

// A member whose read is taken over by the caller (decodeStreamed).
struct MemberHook {
  std::string_view key;
  const std::function<Result<void>(Cursor&)>* read = nullptr;
};

template <IsRecord T>
Result<void> readRecordStream(Cursor& c, T& out, std::string_view where, MemberHook hook);
}  // namespace detail

inline Result<void> readStream(Cursor& c, std::string& out, std::string_view where) {
  Value v = c.scalar();
  if (v.kind != Value::Kind::String) return detail::typeError(v, where, "string");
  out = std::move(v.text);
  return {};
}

template <class T>
Result<void> readStream(Cursor& c, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return readValue(c.scalar(), out, where);
  } else {
    return readValue(c.tree(), out, where);
  }
}

template <IsRecord T>
Result<void> readStream(Cursor& c, T& out, std::string_view where) {
  return detail::readRecordStream(c, out, where, {});
}

template <class T>
Result<void> readStream(Cursor& c, std::vector<T>& out, std::string_view where) {
  std::vector<T> items;
  auto r = readArrayItems(c, where, [&](Cursor& item) -> Result<void> {
    T value{};
    if (item.peek() == Value::Kind::Null) {
      item.skip();
    } else if (auto read = readStream(item, value, where); !read) {
      return read;
    }
    items.push_back(std::move(value));
    return {};
  });
  if (!r) return r;
  out = std::move(items);
  return {};
}

namespace detail {
template <IsRecord T>
Result<void> readRecordStream(Cursor& c, T& out, std::string_view where, MemberHook hook) {
  const Record<T>& rec = T::jsonRecord();
  if (c.peek() != Value::Kind::Object) {
    return typeError(c.scalar(), where.empty() ? rec.name : where, rec.name);
  }
  const std::vector<std::string_view>& keys = recordKeys<T>();
  // A member that matches a field only without regard to case yields to one
  // named exactly like the field, wherever that one stands: look ahead once
  // for the exact names.
  std::vector<bool> exact(keys.size(), false);
  std::string name;
  {
    Cursor ahead = c;
    ahead.enterContainer();
    while (ahead.nextMember(name)) {
      int i = matchField(keys, name);
      if (i >= 0 && keys[static_cast<std::size_t>(i)] == name) {
        exact[static_cast<std::size_t>(i)] = true;
      }
      ahead.skip();
    }
  }
  c.enterContainer();
  while (c.nextMember(name)) {
    int i = matchField(keys, name);
    if (i < 0 || c.peek() == Value::Kind::Null) {
      c.skip();
      continue;
    }
    const auto k = static_cast<std::size_t>(i);
    if (keys[k] != name && exact[k]) {
      c.skip();
      continue;
    }
    Result<void> r;
    if (hook.read != nullptr && keys[k] == hook.key) {
      r = (*hook.read)(c);
    } else if (rec.fields[k].readStream) {
      r = rec.fields[k].readStream(c, out, rec.name);
    } else {
      r = rec.fields[k].read(c.tree(), out, rec.name);
    }
    if (!r) return r;
  }
  return {};
}
}  // namespace detail

// A field of record T stored in member `member`, written under `key`.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member) {
  return Field<T>{
      key, [member](Writer& w, const T& obj) { writeValue(w, obj.*member); },
      [member, key](const Value& v, T& obj, std::string_view recordName) -> Result<void> {
        std::string where;
        where.reserve(recordName.size() + 1 + key.size());
        where.append(recordName).append(".").append(key);
        return readValue(v, obj.*member, where);
      },
      nullptr,
      [member, key](Cursor& c, T& obj, std::string_view recordName) -> Result<void> {
        std::string where;
        where.reserve(recordName.size() + 1 + key.size());
        where.append(recordName).append(".").append(key);
        return readStream(c, obj.*member, where);
      }};
}

// Encodes any supported value. Fails only for a non-finite float, with
// "json: unsupported value: NaN" (or +Inf, -Inf).
template <class T>
Result<std::string> encode(const T& v, Style style = Style::Compact) {
  std::string out;
  Writer w(out, style);
  writeValue(w, v);
  if (w.error()) return *w.error();
  return out;
}

// Decodes a whole document into `out`.
template <class T>
Result<void> decode(std::string_view doc, T& out) {
  auto v = parse(doc);
  if (!v) return v.error();
  if (v->isNull()) return {};
  return readValue(*v, out, std::string_view{});
}

// Decodes the first value of `body` into `out`; what follows is not read.
template <class T>
Result<void> decodeFirst(std::string_view body, T& out) {
  auto v = parseFirst(body);
  if (!v) return v.error();
  if (v->isNull()) return {};
  return readValue(*v, out, std::string_view{});
}

// readStream() of a record whose member `key` is read by `readMember` instead
// of its field (as in decodeStreamed below).
template <IsRecord T>
Result<void> readStreamWith(Cursor& c, T& out, std::string_view where, std::string_view key,
                            const std::function<Result<void>(Cursor&)>& readMember) {
  return detail::readRecordStream(c, out, where, {key, &readMember});
}

// decode(), reading straight from the text: no tree of the document is
// built, so memory use follows what `out` keeps, not the size of the text.
// Same results and messages as decode().
template <class T>
Result<void> decodeStreamed(std::string_view doc, T& out) {
  if (auto r = validate(doc); !r) return r;
  Cursor c(doc);
  if (c.peek() == Value::Kind::Null) return {};
  return readStream(c, out, std::string_view{});
}

// decodeStreamed() of a record whose member `key` is read by `readMember`
// instead of its field: it gets the cursor at every non-null value that
// decode() would apply to that field, in document order, and moves past it.
template <IsRecord T>
Result<void> decodeStreamed(std::string_view doc, T& out, std::string_view key,
                            const std::function<Result<void>(Cursor&)>& readMember) {
  if (auto r = validate(doc); !r) return r;
  Cursor c(doc);
  if (c.peek() == Value::Kind::Null) return {};
  return detail::readRecordStream(c, out, std::string_view{}, {key, &readMember});
}

}  // namespace narv::json
