/*
 * Sets SO_REUSEADDR on the socket and turns errno into text at once, before another call can
 * overwrite it.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/socket.h"

namespace narv::platform {

std::string prepareListener(std::intptr_t socket) {
  int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return errorText(errno);
  }
  return std::string();
}

}  // namespace narv::platform
