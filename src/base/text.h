// Small Unicode text operations on UTF-8 strings.
#pragma once

#include <string>
#include <string_view>

namespace narv {

// Whether `c` has the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// `s` without leading and trailing Unicode white space. Invalid UTF-8 is
// never white space.
std::string_view trimSpace(std::string_view s);

}  // namespace narv
