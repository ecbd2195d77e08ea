/*
 * Checks that text bound for a log stays on one line and that URLs lose their user information,
 * first apart and then together through safeURL.
 */
#include "base/log_safe.h"

#include <gtest/gtest.h>

namespace narv {
namespace {

TEST(LogSafe, EscapesEverythingThatCouldForgeOrHideALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain id-1.narvshard", "plain id-1.narvshard"},
      {"a\nb\r\n2026/01/01 00:00:00 forged", "a\\nb\\r\\n2026/01/01 00:00:00 forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[2J", "esc\\x1b[2J"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe9\x99\xb3", "caf\xc3\xa9 \xe9\x99\xb3"},
      {"c1\xc2\x85", "c1\\u0085"},
      {"ls\xe2\x80\xa8", "ls\\u2028"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
}

// The mask runs to the last '@' before the path, so "a@b:c@host" gives "***@host".
TEST(LogSafe, RedactsUserInformationOfURLs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:pw@host/x", "https://***@host/x"},
      {"http://token@127.0.0.1:9000", "http://***@127.0.0.1:9000"},
      {"https://a@b:c@host/p?q=1@2", "https://***@host/p?q=1@2"},
      {"https://host/path@x", "https://host/path@x"},
      {"https://host/?u=a@b", "https://host/?u=a@b"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.out) << c.in;
  EXPECT_EQ(safeURL("https://u:p@h/\n"), "https://***@h/\\n");
}

}  // namespace
}  // namespace narv
