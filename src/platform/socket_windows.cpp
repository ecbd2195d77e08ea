/*
 * Sets SO_EXCLUSIVEADDRUSE on the socket; Winsock takes the option as a char pointer and reports
 * failure through WSAGetLastError, not errno.
 */
#include <winsock2.h>

#include "platform/file.h"
#include "platform/socket.h"

namespace narv::platform {

std::string prepareListener(std::intptr_t socket) {
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return errorText(WSAGetLastError());
  }
  return std::string();
}

}  // namespace narv::platform
