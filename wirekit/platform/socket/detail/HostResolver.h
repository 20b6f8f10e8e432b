// IPv4 look-up of host names through getaddrinfo (thread-safe, unlike the
// old resolver calls). Internal to the platform layer.
//
// Distinct objects: safe. Shared objects: safe (no state).
#pragma once

#include <cstdint>
#include <vector>

namespace wirekit::detail {

// The IPv4 addresses of `name` (network byte order, each once, in the
// resolver's order). 0 on success, else a Windows Sockets error code
// (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_DATA, WSAENOBUFS).
int ResolveIPv4(const char* name, std::vector<std::uint32_t>& addresses);

// A dotted IPv4 address as it is, otherwise the first address of the name.
// 0 on success, else the error code of ResolveIPv4.
int AddressOf(const char* host, std::uint32_t* address);

}  // namespace wirekit::detail
