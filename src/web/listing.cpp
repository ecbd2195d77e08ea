/*
 * Builds the HTML page for a directory from its entries. Each name is encoded twice on its way
 * into a link, first by listingHref for the URL and then by htmlEscape for the attribute, while
 * the visible text goes through htmlEscape alone.
 */
#include "web/listing.h"

#include <algorithm>

#include "web/router.h"

namespace narv::web {

std::string listingHref(std::string_view name, bool directory) {
  std::string href;
  // escapePath leaves ":" and "/" as they are, so both are replaced in its output; done before it,
  // their "%" would be encoded again.
  for (char ch : escapePath(name)) {
    if (ch == ':') {
      href += "%3A";
    } else if (ch == '/') {
      href += "%2F";  // not a separator within one name
    } else {
      href += ch;
    }
  }
  if (directory) href += '/';
  return href;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string directoryListing(std::vector<ListingEntry> entries) {
  // Compares raw bytes without the directory slash, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const auto& e : entries) {
    std::string shown = e.directory ? e.name + "/" : e.name;
    out += "<a href=\"";
    out += htmlEscape(listingHref(e.name, e.directory));
    out += "\">";
    out += htmlEscape(shown);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}
}  // namespace narv::web
