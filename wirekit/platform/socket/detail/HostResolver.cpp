/*
 * Turns host names and address texts into lists of addresses, and getaddrinfo's failures into
 * Windows Sockets codes. Both look-ups clear the caller's list first, so a failure leaves it
 * empty, and both refuse null and names under "invalid" before asking the system. Results are
 * filtered and added once each in the order received; a look-up that succeeds but leaves nothing
 * usable returns WSANO_DATA.
 */
#include "wirekit/platform/socket/detail/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::detail {

namespace {

// Names under "invalid" never resolve (RFC 6761); answering at once
// spares a round trip to a name server that may be slow or unreachable.
bool IsReservedInvalidName(std::string_view name) {
  // One trailing dot marks a fully qualified name, so "a.invalid." is judged as "a.invalid".
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  constexpr std::string_view kLabel = "invalid";
  if (name.size() < kLabel.size()) {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - kLabel.size());
  // Folds ASCII letters by hand, whatever the locale; kLabel must therefore stay in lower case.
  const bool matches = std::equal(tail.begin(), tail.end(), kLabel.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  // The label must stand alone or follow a dot: in "a.invalid" (9 characters) index 9 - 7 - 1 = 1
  // holds the dot, while in "myinvalid" it holds 'y' and the name goes on to the resolver.
  return matches && (name.size() == kLabel.size() || name[name.size() - kLabel.size() - 1] == '.');
}

int ErrorFromGai(int gai) {
  switch (gai) {
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_NODATA:
      return WSANO_DATA;
    case EAI_MEMORY:
      return WSAENOBUFS;
    default:
      // Everything else, a system error or a permanent server failure included, reads as a name
      // that was not found.
      return WSAHOST_NOT_FOUND;
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

int ResolveIPv4(const char* name, std::vector<std::uint32_t>& addresses) {
  addresses.clear();
  if (name == nullptr || IsReservedInvalidName(name)) {
    return WSAHOST_NOT_FOUND;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may return each address once per type (stream, datagram,
  // raw).
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int gai = ::getaddrinfo(name, nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (gai != 0) {
    return ErrorFromGai(gai);
  }
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    sockaddr_in in{};
    std::memcpy(&in, ai->ai_addr, sizeof in);
    const std::uint32_t address = in.sin_addr.s_addr;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses.empty() ? WSANO_DATA : 0;
}

namespace {

// "[...]" around an address, as URLs and host:port texts write IPv6.
std::string WithoutBrackets(const char* host) {
  const std::string_view text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

void AddOnce(std::vector<SocketAddress>& addresses, const SocketAddress& address) {
  const bool known = std::any_of(addresses.begin(), addresses.end(), [&](const SocketAddress& a) {
    // Ports and IPv6 scopes count in the comparison, so one link-local address on two interfaces
    // stays as two entries.
    return a.Length() == address.Length() && std::memcmp(a.Get(), address.Get(), a.Length()) == 0;
  });
  if (!known && !address.Empty()) {
    addresses.push_back(address);
  }
}

}  // namespace

int ResolveHost(const char* host, std::uint16_t port, std::vector<SocketAddress>& addresses) {
  addresses.clear();
  if (host == nullptr || IsReservedInvalidName(host)) {
    return WSAHOST_NOT_FOUND;
  }
  // The old dotted forms ("127.1", octal and hexadecimal parts) keep
  // meaning what inet_addr makes of them.
  if (const in_addr_t dotted = ::inet_addr(host); dotted != INADDR_NONE) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = dotted;
    addresses.push_back(SocketAddress::FromSystem(storage, sizeof *v4));
    return 0;
  }
  const std::string name = WithoutBrackets(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int gai = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (gai != 0) {
    return ErrorFromGai(gai);
  }
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage storage{};
    if (ai->ai_addrlen > sizeof storage) {
      continue;
    }
    std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
    SocketAddress address = SocketAddress::FromSystem(storage, ai->ai_addrlen);
    // getaddrinfo was given no service, so the records carry no port yet; it is set before AddOnce
    // compares whole records.
    address.SetPort(port);
    AddOnce(addresses, address);
  }
  return addresses.empty() ? WSANO_DATA : 0;
}

}  // namespace wirekit::detail
