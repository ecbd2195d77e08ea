// Timestamps in the one form the system stores and sends: RFC 3339 in UTC
// with up to nine fractional digits, trailing zeros dropped, zone "Z".
#pragma once

#include <chrono>
#include <string>

namespace narv {

std::string formatTimestamp(std::chrono::system_clock::time_point t);
// The current time in the timestamp form.
std::string now();

}  // namespace narv
