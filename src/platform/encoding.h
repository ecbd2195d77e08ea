// Text encoding at the edge of the program. Every string inside the program
// is UTF-8; the Windows API takes UTF-16, and std::filesystem::path built
// from a plain char string would use the system's ANSI code page there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace narv::platform {

// UTF-8 to the platform's wide strings (UTF-16 on Windows, UTF-32
// elsewhere). Invalid sequences become U+FFFD.
std::wstring utf8ToWide(std::string_view text);
// The reverse; unpaired surrogates become U+FFFD.
std::string wideToUtf8(std::wstring_view text);

// A path from UTF-8 text, whatever the system's code page.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of a path; never throws on names the code page lacks.
inline std::string pathToUtf8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace narv::platform
