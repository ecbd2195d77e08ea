#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/system.h"

namespace narv {

void logLine(std::string_view message) {
  std::time_t t = std::time(nullptr);
  const std::tm local = platform::localTime(t);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One write per line so that lines of concurrent tasks never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace narv
