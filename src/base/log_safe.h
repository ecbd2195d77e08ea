// Text from outside (servers, relays, manifests) made safe to put in a log
// line or a message: no control character can start a new line or move the
// cursor, and no URL shows its user name or password.
#pragma once

#include <string>
#include <string_view>

namespace narv {

// `text` with every ASCII control character (0x00–0x1f, 0x7f), the C1 controls
// U+0080–U+009F, U+2028/U+2029 and every byte that is not part of valid UTF-8
// written as an escape (\n, \r, \t, \\ for the backslash, otherwise \xhh or
// \uhhhh). Printable text, including non-ASCII letters, is kept as it is.
std::string escapeForLog(std::string_view text);

// A URL with any user information hidden: "https://user:pw@host/x" becomes
// "https://***@host/x". Text without "scheme://userinfo@" is returned as it is.
std::string redactURL(std::string_view url);

// redactURL, then escapeForLog: the form for URLs in messages and log lines.
std::string safeURL(std::string_view url);

}  // namespace narv
