// HTTP dates: read in the three forms clients send, written as IMF-fixdate.
// The one formatter for Last-Modified and the server's Date header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace narv::web {

// Seconds since 1970 for an HTTP date in any of its three forms (IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT",
// asctime "Sun Nov  6 08:49:37 1994"); nullopt for anything else. The zone
// may be written GMT or UTC; two-digit years 69-99 are 19xx, 00-68 20xx.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// IMF-fixdate of a time in seconds since 1970 ("Sun, 06 Nov 1994 08:49:37
// GMT"); a time outside years 0-9999 is written as 1970's first second.
std::string formatHttpDate(std::int64_t unixSeconds);

}  // namespace narv::web
