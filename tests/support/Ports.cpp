#include "support/Ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

namespace wirekit::test {

namespace {

// Below this are the well-known and commonly configured service ports.
constexpr int kLowestChoice = 10000;
constexpr int kHighestPort = 65535;

struct PortRange {
  int low = 32768;
  int high = 60999;
};

// The range the system draws ports from for bind to port 0 and for the
// local end of an outgoing connect (per network namespace).
PortRange EphemeralRange() {
  PortRange range;
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  PortRange read;
  if (file >> read.low >> read.high && read.low > 0 && read.low <= read.high && read.high <= kHighestPort) {
    range = read;
  }
  return range;
}

// True when a plain bind of `port` on the wildcard address succeeds. With
// IPv6 the socket takes IPv4 too, so any socket bound to the port on any
// local address makes it fail, and without SO_REUSEADDR so does a
// connection of it that lingers in TIME_WAIT: a port that fails is simply
// not chosen.
bool NothingBound(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int result = -1;
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    // No IPv6 here: IPv4 alone.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  ::close(fd);
  return result == 0;
}

}  // namespace

// A port bound to 0, read and released could be handed out again at once:
// to another test's bind to port 0 or to the local end of its connect, both
// drawn from the ephemeral range, and the later listen then failed now and
// then under ctest -j. A port below that range is never handed out by the
// system, so only another test's explicit choice of the same port could
// take it; choosing at random among some twenty thousand makes that as
// good as never, and the bind check skips a port already in use.
int FreePort() {
  const PortRange ephemeral = EphemeralRange();
  // [kLowestChoice, low) and [aboveStart, 65535], counted as one run.
  const int below = std::max(ephemeral.low - kLowestChoice, 0);
  const int aboveStart = std::max(ephemeral.high + 1, kLowestChoice);
  const int above = std::max(kHighestPort + 1 - aboveStart, 0);
  if (below + above == 0) {
    return -1;
  }
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, below + above - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int n = pick(random);
    const int port = n < below ? kLowestChoice + n : aboveStart + (n - below);
    if (NothingBound(port)) {
      return port;
    }
  }
  return -1;
}

}  // namespace wirekit::test
