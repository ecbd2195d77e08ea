// Conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range) for files, which carry a modification time
// but no entity tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace narv::web {

struct ConditionalHeaders {  // the field values, "" when absent
  std::string_view ifMatch;
  std::string_view ifUnmodifiedSince;
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
  std::string_view ifRange;
};

struct Conditions {
  enum class Result { Proceed, NotModified, PreconditionFailed };
  Result result = Result::Proceed;
  bool rangeAllowed = true;  // false: If-Range failed, any Range is ignored
};

// Evaluates the preconditions of a request for a representation without
// entity tag, last modified at `modified` (seconds since 1970; nullopt when
// unknown), in the order HTTP prescribes. `getOrHead` tells whether the method
// is GET or HEAD.
Conditions evaluateConditions(const ConditionalHeaders& headers, bool getOrHead,
                              std::optional<std::int64_t> modified);

}  // namespace narv::web
