// Canonical JSON: one byte sequence per value, for hashing and signing.
//
// Objects have their members sorted by byte-wise comparison of the raw UTF-8
// keys; there is no white space anywhere and no trailing newline. Strings and
// floats take the forms of the project's JSON codec (json::appendString,
// json::appendDouble, json::appendFloat); a NaN or infinite float is an error.
//
// canon::Value is a dynamic value whose kinds all stay distinguishable: the
// integer widths, the two float widths, number text, the two map kinds and the
// two list kinds, each of those containers absent, and records. A record (or
// any other value the codec can write) is encoded with json::encode, parsed
// back with json::parse and written as the generic value that results:
// objects become maps, arrays lists and numbers number text. So an empty
// std::optional member of a record is written null, while an absent map given
// directly is written {}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace narv::canon {

class Value;

// Map string -> value; std::map orders its keys byte-wise already.
using Map = std::map<std::string, Value>;
using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;
using List = std::vector<Value>;

class Value {
 public:
  enum class Kind {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Float64,
    Float32,
    NumberText,  // a literal written verbatim, unquoted and unchecked
    String,
    Map,
    StringMap,
    StringList,
    List,
    AbsentMap,         // written {}
    AbsentStringMap,   // written {}
    AbsentStringList,  // written []
    AbsentList,        // written []
    Record,            // re-encoded through the codec
  };

  Value() = default;                              // null
  Value(std::nullptr_t) {}                        // NOLINT: implicit by design
  Value(bool b) : kind_(Kind::Bool), data_(b) {}  // NOLINT
  // Every integer type but bool and the character types, with its own kind.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
             !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
             !std::is_same_v<I, char32_t> && !std::is_same_v<I, wchar_t>)
  Value(I v) : kind_(integerKind<I>()) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      data_ = static_cast<std::int64_t>(v);
    } else {
      data_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(double v) : kind_(Kind::Float64), data_(v) {}                 // NOLINT
  Value(float v) : kind_(Kind::Float32), data_(v) {}                  // NOLINT
  Value(std::string s) : kind_(Kind::String), data_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}                // NOLINT
  Value(const char* s) : Value(std::string(s)) {}                     // NOLINT
  Value(Map m);                                                       // NOLINT
  Value(StringMap m);                                                 // NOLINT
  Value(StringList l);                                                // NOLINT
  Value(List l);                                                      // NOLINT

  static Value numberText(std::string literal);
  static Value absentMap();
  static Value absentStringMap();
  static Value absentStringList();
  static Value absentList();
  // A record, or any other value json::encode accepts. It is encoded now;
  // an encoding error is reported when the value is written.
  template <class T>
  static Value record(const T& v) {
    return fromEncoded(json::encode(v));
  }
  // The generic form of a decoded JSON value: objects as maps (the last of
  // duplicate members wins), arrays as lists, numbers as number text.
  static Value fromJson(const json::Value& v);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }

  // Accessors for the kind at hand; calling the wrong one throws
  // std::bad_variant_access.
  bool asBool() const { return std::get<bool>(data_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(data_); }     // Int8..Int64
  std::uint64_t asUint() const { return std::get<std::uint64_t>(data_); }  // Uint8..Uint64
  double asDouble() const { return std::get<double>(data_); }
  float asFloat() const { return std::get<float>(data_); }
  // String, NumberText, and Record (the compact encoded text).
  const std::string& text() const { return std::get<std::string>(data_); }
  const Map& map() const { return *std::get<std::shared_ptr<const Map>>(data_); }
  const StringMap& stringMap() const { return *std::get<std::shared_ptr<const StringMap>>(data_); }
  const StringList& stringList() const {
    return *std::get<std::shared_ptr<const StringList>>(data_);
  }
  const List& list() const { return *std::get<std::shared_ptr<const List>>(data_); }
  // The encoding error of a Record whose encoding failed, else nullptr.
  const Error* recordError() const { return std::get_if<Error>(&data_); }

 private:
  template <class I>
  static constexpr Kind integerKind() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
      case 1:
        return s ? Kind::Int8 : Kind::Uint8;
      case 2:
        return s ? Kind::Int16 : Kind::Uint16;
      case 4:
        return s ? Kind::Int32 : Kind::Uint32;
      default:
        return s ? Kind::Int64 : Kind::Uint64;
    }
  }
  static Value fromEncoded(Result<std::string> encoded);

  Kind kind_ = Kind::Null;
  // Containers are shared and immutable, so copying a value is cheap.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, float, std::string,
               std::shared_ptr<const Map>, std::shared_ptr<const StringMap>,
               std::shared_ptr<const StringList>, std::shared_ptr<const List>, Error>
      data_;
};

// The canonical bytes of `v`; on error no bytes at all.
Result<std::string> JSON(const Value& v);
// Appends the canonical bytes of `v` to `buf`, stopping at the first error
// (what was appended until then is left in `buf`).
Result<void> write(std::string& buf, const Value& v);

// The codec's hooks, so that records may hold canon values: written through
// the json::Writer in canonical member order (records converted to their
// generic form), read as the generic form of the JSON value.
void writeValue(json::Writer& w, const Value& v);
Result<void> readValue(const json::Value& v, Value& out, std::string_view where);

}  // namespace narv::canon
