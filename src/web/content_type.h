// The Content-Type of a served file: from its name's extension by a small
// built-in table, or else sniffed from its first bytes the way browsers do.
#pragma once

#include <cstddef>
#include <string_view>

namespace narv::web {

// How many bytes at the start of a file sniffContentType looks at.
constexpr std::size_t kSniffLength = 512;

// The text from the last "." of the last path element on, dot included; ""
// when that element has no dot.
std::string_view extensionOf(std::string_view path);

// The content type for a file extension (".html"; case does not matter) from
// a small built-in table; "" when the table has none.
std::string_view contentTypeByExtension(std::string_view ext);

// The content type that the first bytes of a file (at most kSniffLength are
// looked at) suggest, by the usual browser sniffing rules;
// "application/octet-stream" when nothing matches and the bytes look binary.
std::string_view sniffContentType(std::string_view head);

}  // namespace narv::web
