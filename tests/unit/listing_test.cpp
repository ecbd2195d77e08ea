/*
 * Checks how file names become links and text, then compares a whole directory page with its
 * expected HTML. The page relies on both encodings: percent-encoding for the link target and
 * entity escaping for the markup around it.
 */
#include "web/listing.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace narv::web {
namespace {

// The colon has to be encoded: a relative link "c:d" would be read as scheme "c".
TEST(Listing, Listing) {
  struct Href {
    const char* name;
    bool dir;
    const char* want;
  } hrefs[] = {
      {"a.narvshard", false, "a.narvshard"},
      {"ckpt", true, "ckpt/"},
      {"a b", false, "a%20b"},
      {"c:d", false, "c%3Ad"},
      {"q?#%", false, "q%3F%23%25"},
      {"\xC3\xA9", false, "%C3%A9"},
  };
  for (const auto& h : hrefs) EXPECT_EQ(listingHref(h.name, h.dir), h.want) << h.name;
  EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");

  // Given out of order; the page sorts by byte value, so '<' comes before 'B' and 'B' before 'a'.
  std::string got = directoryListing({
      {"b.narvshard", false},
      {"a dir", true},
      {"<x>&'\"", false},
      {"c:d", false},
      {"B", false},
  });
  EXPECT_EQ(got,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%3Cx%3E&amp;%27%22\">&lt;x&gt;&amp;&#39;&#34;</a>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a%20dir/\">a dir/</a>\n"
            "<a href=\"b.narvshard\">b.narvshard</a>\n"
            "<a href=\"c%3Ad\">c:d</a>\n"
            "</pre>\n");
  EXPECT_EQ(
      directoryListing({}),
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
}

}  // namespace
}  // namespace narv::web
