#include "web/conditional.h"

#include "base/text.h"
#include "web/http_date.h"

namespace narv::web {

namespace {

enum class Cond { None, True, False };

// An entity tag at the start of `s` ("xyz" or W/"xyz"); the rest after it.
// Empty when `s` does not start with one.
std::string_view scanEntityTag(std::string_view s, std::string_view& rest) {
  s = trimAsciiSpace(s);
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether a list of entity tags ("*" or tags separated by commas) matches a
// representation that has no entity tag: only "*" does.
bool entityTagListMatches(std::string_view list) {
  for (;;) {
    list = trimAsciiSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view rest;
    if (scanEntityTag(list, rest).empty()) return false;
    list = rest;
  }
}

}  // namespace

Conditions evaluateConditions(const ConditionalHeaders& h, bool getOrHead,
                              std::optional<std::int64_t> modified) {
  using Result = Conditions::Result;
  auto notLaterThan = [&](std::string_view date) -> Cond {
    if (date.empty() || !modified) return Cond::None;
    auto t = parseHttpDate(date);
    if (!t) return Cond::None;
    return *modified <= *t ? Cond::True : Cond::False;
  };

  Cond match =
      h.ifMatch.empty() ? Cond::None : (entityTagListMatches(h.ifMatch) ? Cond::True : Cond::False);
  if (match == Cond::None) match = notLaterThan(h.ifUnmodifiedSince);
  if (match == Cond::False) return {Result::PreconditionFailed, false};

  if (!h.ifNoneMatch.empty()) {
    if (entityTagListMatches(h.ifNoneMatch)) {
      return {getOrHead ? Result::NotModified : Result::PreconditionFailed, false};
    }
  } else if (getOrHead && notLaterThan(h.ifModifiedSince) == Cond::True) {
    return {Result::NotModified, false};
  }

  Conditions c;
  c.rangeAllowed = getOrHead;
  if (getOrHead && !h.ifRange.empty()) {
    std::string_view rest;
    if (!scanEntityTag(h.ifRange, rest).empty()) {
      c.rangeAllowed = false;  // there is no entity tag to equal it
    } else {
      auto t = parseHttpDate(h.ifRange);
      c.rangeAllowed = modified && t && *t == *modified;
    }
  }
  return c;
}
}  // namespace narv::web
