#pragma once

#include <string_view>

namespace narv {

// The one version string of the whole system.
inline constexpr std::string_view kVersion = "0.1.0B-node-unlimited-wide-ui";

// Base URL of the coordination server used when setup is given none; the page
// offers the same value.
inline constexpr std::string_view kDefaultServerURL = NARV_DEFAULT_SERVER_URL;

}  // namespace narv
