#include "wirekit/platform/socket/detail/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::detail {

namespace {

// Names under "invalid" never resolve (RFC 6761); answering at once
// spares a round trip to a name server that may be slow or unreachable.
bool IsReservedInvalidName(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  constexpr std::string_view kLabel = "invalid";
  if (name.size() < kLabel.size()) {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - kLabel.size());
  const bool matches = std::equal(tail.begin(), tail.end(), kLabel.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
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

int AddressOf(const char* host, std::uint32_t* address) {
  if (host == nullptr) {
    return WSAHOST_NOT_FOUND;
  }
  const in_addr_t dotted = ::inet_addr(host);
  if (dotted != INADDR_NONE) {
    *address = dotted;
    return 0;
  }
  std::vector<std::uint32_t> found;
  const int error = ResolveIPv4(host, found);
  if (error == 0) {
    *address = found.front();
  }
  return error;
}

}  // namespace wirekit::detail
