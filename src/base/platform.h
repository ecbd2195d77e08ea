// What differs between operating systems, kept in one place: the default
// home directory and the launcher of the user's browser.
#pragma once

#include <string>

namespace narv {

// %LOCALAPPDATA%\NARV when LOCALAPPDATA is set and not empty, else the user's
// home directory joined with ".narv" (just ".narv" when there is no home).
std::string defaultHome();

// Opens `url` in the default browser without waiting; failures are ignored.
void openBrowser(const std::string& url);

}  // namespace narv
