// Double-quoted, escaped rendering of arbitrary bytes for messages.
#pragma once

#include <string>
#include <string_view>

namespace narv {

// `text` in double quotes with `"` and `\` escaped by a backslash; \a \b \f \n
// \r \t \v for those controls; other ASCII controls, DEL and every byte that is
// not part of a valid UTF-8 sequence as \xhh; valid code points that are not
// printable (letter, mark, number, punctuation, symbol or U+0020) as \uhhhh or
// \Uhhhhhhhh. Everything else is kept as it is. Hex digits are lower case.
std::string quote(std::string_view text);

}  // namespace narv
