/*
 * Asks the platform layer for the environment, the user's home and the browser launch, and only
 * makes the choice of directory here.
 */
#include "base/platform.h"

#include "base/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace narv {

std::string defaultHome() {
  std::string local = platform::environmentVariable("LOCALAPPDATA");
  if (!local.empty()) return joinPath(local, "NARV");
  return joinPath(platform::userHomeDirectory(), ".narv");
}

void openBrowser(const std::string& url) { platform::openInBrowser(url); }

}  // namespace narv
