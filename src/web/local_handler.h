// The local interface of a Companion: the route table of the page, the JSON
// API and the shard files.
#pragma once

#include "companion/companion.h"
#include "web/router.h"

namespace narv::web {

// The page text, built into the program.
std::string_view pageHtml();

// Builds the router for everything the local server answers.
Router localHandler(Companion& companion);

}  // namespace narv::web
