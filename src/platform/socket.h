// Options of listening sockets that differ between systems.
#pragma once

#include <cstdint>
#include <string>

namespace narv::platform {

// Prepares an open, not yet bound listening socket so that no other socket
// can share its address: on POSIX SO_REUSEADDR (a restart may bind at once
// while old connections linger in TIME_WAIT; the kernel still refuses a
// second listener), on Windows SO_EXCLUSIVEADDRUSE (SO_REUSEADDR there
// would let a second process bind the same port). Returns the error text,
// empty on success.
std::string prepareListener(std::intptr_t socket);

}  // namespace narv::platform
