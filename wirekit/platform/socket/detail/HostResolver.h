// Look-up of host names and address texts through getaddrinfo
// (thread-safe, unlike the old resolver calls). Internal to the platform
// layer.
//
// Distinct objects: safe. Shared objects: safe (no state).
#pragma once

#include <cstdint>
#include <vector>

#include "wirekit/platform/socket/detail/SocketAddress.h"

namespace wirekit::detail {

// The addresses that `host` stands for, with `port` (host order): a dotted
// IPv4 address (as inet_addr reads it) or an IPv6 one ("::1",
// "fe80::1%eth0", also in brackets, "[::1]") as it is, without a look-up;
// otherwise every IPv6 and IPv4 address the name resolves to, each once,
// in the resolver's order. 0 on success, else a Windows Sockets error code
// (as ResolveIPv4's).
int ResolveHost(const char* host, std::uint16_t port, std::vector<SocketAddress>& addresses);

// The IPv4 addresses of `name` (network byte order, each once, in the
// resolver's order). 0 on success, else a Windows Sockets error code
// (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_DATA, WSAENOBUFS).
int ResolveIPv4(const char* name, std::vector<std::uint32_t>& addresses);

}  // namespace wirekit::detail
