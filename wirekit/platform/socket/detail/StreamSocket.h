// Opening the TCP socket of a listener or of a connection, on one or both
// address families. Internal to the platform layer.
//
// Distinct objects: safe. Shared objects: safe (no state).
#pragma once

#include <cstdint>

#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/detail/SocketAddress.h"

namespace wirekit::detail {

// A TCP socket (a handle of the socket table) bound to `address` at `port`
// (host order; 0: one the system picks). No address (null or empty) is
// every local address of both families, on one IPv6 socket that serves
// IPv4 too, or on an IPv4 socket where the system has no IPv6. An address
// is a numeric one of either family or a name (its first address).
// INVALID_SOCKET, with the last error set, when it cannot be made or bound
// (WSAEINVAL for an address that does not resolve).
SOCKET OpenStreamSocket(const char* address, std::uint16_t port);

// The same, bound to one address of the system's record.
SOCKET OpenStreamSocket(const SocketAddress& local);

}  // namespace wirekit::detail
