/*
 * Builds values of many kinds and renders them as JSON. write and writeValue walk the same kinds:
 * the first appends to a string and returns the first error, the second drives a json::Writer and
 * leaves errors to it. A Record holds text that is already encoded, or the error from encoding it;
 * both walkers turn that text into a generic Value through decodeRecord and write this instead, so
 * its members come out in the order of Map and not in that of the encoded text.
 */
#include "canon/canon.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace narv::canon {

namespace {

template <class Int>
void appendInteger(std::string& out, Int v) {
  // Large enough for every 64-bit integer, the longest being -9223372036854775808 with 20
  // characters, so the error code of to_chars needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The codec's own message for a float it cannot write.
template <class F>
Error unsupported(F v) {
  // Encoding the value on its own makes the codec produce its error; the fixed text is only for
  // the case that this encoding succeeds.
  auto r = json::encode(v);
  return r.ok() ? Error("json: unsupported value") : r.error();
}

Result<void> writeFloat64(std::string& buf, double v) {
  if (!json::appendDouble(buf, v)) return unsupported(v);
  return {};
}

Result<void> writeFloat32(std::string& buf, float v) {
  if (!json::appendFloat(buf, v)) return unsupported(v);
  return {};
}

// The generic form of an encoded record.
Result<Value> decodeRecord(const Value& v) {
  // A stored error goes first, since such a record has no text to parse.
  if (const Error* e = v.recordError()) return *e;
  auto parsed = json::parse(v.text());
  if (!parsed) return parsed.error();
  return Value::fromJson(*parsed);
}

}  // namespace

// Held through a shared pointer to const: copying the pointer does not copy the container, and the
// contents cannot be changed through it. The other container constructors do the same.
Value::Value(Map m) : kind_(Kind::Map), data_(std::make_shared<const Map>(std::move(m))) {}
Value::Value(StringMap m)
    : kind_(Kind::StringMap), data_(std::make_shared<const StringMap>(std::move(m))) {}
Value::Value(StringList l)
    : kind_(Kind::StringList), data_(std::make_shared<const StringList>(std::move(l))) {}
Value::Value(List l) : kind_(Kind::List), data_(std::make_shared<const List>(std::move(l))) {}

Value Value::numberText(std::string literal) {
  // Built as a string and then relabelled, so that write puts the text out without quotes or
  // escapes. The literal must therefore already be a valid JSON number.
  Value v(std::move(literal));
  v.kind_ = Kind::NumberText;
  return v;
}

Value Value::absentMap() {
  // Only the kind is set and no container is made; write and writeValue produce the empty object
  // from the kind alone.
  Value v;
  v.kind_ = Kind::AbsentMap;
  return v;
}

Value Value::absentStringMap() {
  Value v;
  v.kind_ = Kind::AbsentStringMap;
  return v;
}

Value Value::absentStringList() {
  Value v;
  v.kind_ = Kind::AbsentStringList;
  return v;
}

// Written as [] and not as null, which is what a default Value gives.
Value Value::absentList() {
  Value v;
  v.kind_ = Kind::AbsentList;
  return v;
}

Value Value::fromEncoded(Result<std::string> encoded) {
  Value v;
  v.kind_ = Kind::Record;
  // A failed encoding is not reported here but kept in place of the text, and comes up when the
  // value is written.
  if (encoded) {
    v.data_ = std::move(*encoded);
  } else {
    v.data_ = encoded.error();
  }
  return v;
}

Value Value::fromJson(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::Null:
      return Value();
    case json::Value::Kind::Bool:
      return Value(v.boolean);
    case json::Value::Kind::Number:
      // Passed on as text, with no conversion to a binary number that could round it.
      return numberText(v.text);
    case json::Value::Kind::String:
      return Value(v.text);
    case json::Value::Kind::Array: {
      List items;
      items.reserve(v.items.size());
      for (const auto& item : v.items) items.push_back(fromJson(item));
      return Value(std::move(items));
    }
    case json::Value::Kind::Object: {
      Map members;
      // If a name occurs twice, the later member wins: a with 1 and then a with 2 leaves a with 2.
      for (const auto& [name, member] : v.members) members.insert_or_assign(name, fromJson(member));
      return Value(std::move(members));
    }
  }
  return Value();
}

// Appends to buf without clearing it. On an error the part already written stays there, so the
// caller has to discard it, as JSON does by returning only the error.
Result<void> write(std::string& buf, const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::Null:
      buf += "null";
      return {};
    case Kind::Bool:
      buf += v.asBool() ? "true" : "false";
      return {};
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      // The signed kinds share one path because the digits do not depend on the width; the
      // unsigned ones go through asUint, which leaves room for values above the signed range.
      appendInteger(buf, v.asInt());
      return {};
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      appendInteger(buf, v.asUint());
      return {};
    case Kind::Float64:
      return writeFloat64(buf, v.asDouble());
    case Kind::Float32:
      return writeFloat32(buf, v.asFloat());
    case Kind::NumberText:
      buf += v.text();
      return {};
    case Kind::String:
      json::appendString(buf, v.text());
      return {};
    case Kind::Map: {
      buf += '{';
      bool first = true;
      for (const auto& [key, member] : v.map()) {
        if (!first) buf += ',';
        first = false;
        json::appendString(buf, key);
        buf += ':';
        // Recurses once per level of nesting, and an error from any depth ends the whole walk.
        auto r = write(buf, member);
        if (!r) return r;
      }
      buf += '}';
      return {};
    }
    case Kind::StringMap: {
      buf += '{';
      bool first = true;
      for (const auto& [key, member] : v.stringMap()) {
        if (!first) buf += ',';
        first = false;
        json::appendString(buf, key);
        buf += ':';
        json::appendString(buf, member);
      }
      buf += '}';
      return {};
    }
    case Kind::StringList: {
      buf += '[';
      bool first = true;
      for (const auto& item : v.stringList()) {
        if (!first) buf += ',';
        first = false;
        json::appendString(buf, item);
      }
      buf += ']';
      return {};
    }
    case Kind::List: {
      buf += '[';
      bool first = true;
      for (const auto& item : v.list()) {
        if (!first) buf += ',';
        first = false;
        auto r = write(buf, item);
        if (!r) return r;
      }
      buf += ']';
      return {};
    }
    case Kind::AbsentMap:
    case Kind::AbsentStringMap:
      // An absent container gives the same text as an empty one, so the output does not tell them
      // apart.
      buf += "{}";
      return {};
    case Kind::AbsentStringList:
    case Kind::AbsentList:
      buf += "[]";
      return {};
    case Kind::Record: {
      auto generic = decodeRecord(v);
      if (!generic) return generic.error();
      // fromJson never makes a Record, so this call cannot come back to this case.
      return write(buf, *generic);
    }
  }
  return {};
}

Result<std::string> JSON(const Value& v) {
  std::string out;
  auto r = write(out, v);
  if (!r) return r.error();
  return out;
}

// Counterpart of write for a json::Writer, which places the commas itself. A kind that is added or
// changed in one has to be treated alike in the other.
void writeValue(json::Writer& w, const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::Null:
      w.null();
      return;
    case Kind::Bool:
      w.boolean(v.asBool());
      return;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      w.integer(v.asInt());
      return;
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      w.uinteger(v.asUint());
      return;
    case Kind::Float64:
      w.number(v.asDouble());
      return;
    case Kind::Float32:
      w.number32(v.asFloat());
      return;
    case Kind::NumberText:
      w.numberText(v.text());
      return;
    case Kind::String:
      w.string(v.text());
      return;
    case Kind::Map:
      w.beginObject();
      for (const auto& [key, member] : v.map()) {
        w.key(key);
        writeValue(w, member);
      }
      w.endObject();
      return;
    case Kind::StringMap:
      w.beginObject();
      for (const auto& [key, member] : v.stringMap()) {
        w.key(key);
        w.string(member);
      }
      w.endObject();
      return;
    case Kind::StringList:
      w.beginArray();
      for (const auto& item : v.stringList()) w.string(item);
      w.endArray();
      return;
    case Kind::List:
      w.beginArray();
      for (const auto& item : v.list()) writeValue(w, item);
      w.endArray();
      return;
    case Kind::AbsentMap:
    case Kind::AbsentStringMap:
      w.beginObject();
      w.endObject();
      return;
    case Kind::AbsentStringList:
    case Kind::AbsentList:
      w.beginArray();
      w.endArray();
      return;
    case Kind::Record: {
      if (const Error* e = v.recordError()) {
        // The only encoding error is a non-finite float; the writer records
        // the same one.
        const std::string& m = e->message();
        // The end of the message selects which non-finite number to hand over, with NaN for
        // anything but +Inf and -Inf, so this depends on the codec's wording.
        const double inf = std::numeric_limits<double>::infinity();
        w.number(m.ends_with("+Inf")   ? inf
                 : m.ends_with("-Inf") ? -inf
                                       : std::numeric_limits<double>::quiet_NaN());
        return;
      }
      auto generic = decodeRecord(v);
      if (generic) {
        writeValue(w, *generic);
      } else {
        w.null();  // not reached: the codec reads back what it wrote
      }
      return;
    }
  }
}

// Succeeds for every parsed value, as each has a generic form. Numbers arrive as NumberText and
// objects as Map, so typed kinds such as Int64 or StringMap do not survive a round trip.
Result<void> readValue(const json::Value& v, Value& out, std::string_view) {
  out = Value::fromJson(v);
  return {};
}

}  // namespace narv::canon
