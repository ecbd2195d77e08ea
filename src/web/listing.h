// The HTML listing of a served directory without index.html: one link per
// entry, names escaped so that none can read as markup or as another URL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace narv::web {

struct ListingEntry {
  std::string name;
  bool directory = false;
};

// The href of a listing entry: the name percent-encoded as a URL path
// segment (":" too, so that it cannot read as a scheme), with "/" after a
// directory's name.
std::string listingHref(std::string_view name, bool directory);

// "&", "<", ">", '"' and "'" as character references.
std::string htmlEscape(std::string_view text);

// The HTML listing of a directory, entries sorted by name.
std::string directoryListing(std::vector<ListingEntry> entries);

}  // namespace narv::web
