// Loopback helpers for the demo: the address every service uses and a
// free port for the services whose servers cannot report the port that
// the system picked for them.
//
// Distinct objects: safe. Shared objects: safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wirekit::tool::demo {

inline constexpr char kLoopback[] = "127.0.0.1";

// A TCP port of 127.0.0.1 that was free a moment ago: bound with port 0,
// read back, released. 0 when no socket could be bound.
int FreeTcpPort();

// `size` bytes of a fixed pseudo-random sequence (seeded by `seed`), so
// that a misplaced, dropped or repeated record cannot pass a comparison.
std::vector<unsigned char> GeneratedBytes(std::size_t size, std::uint32_t seed);

// Control characters as C escapes, so that a protocol line prints on one
// line.
std::string Printable(const std::string& text);

}  // namespace wirekit::tool::demo
