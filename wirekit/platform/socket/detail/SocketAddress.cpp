/*
 * Holds one address in the system's record and converts it from and to callers' Windows Sockets
 * records. FromSystem, Any and the mapping methods set family and length together, because
 * Family() looks at the length first and reports AF_UNSPEC while it is 0. Ports stay in network
 * order inside the records; Port and SetPort do the swapping. ReadRecord and WriteRecord copy
 * field by field, since the two sides may number the IPv6 family differently. NameText chains a
 * socket query, ReadRecord and Text.
 */
#include "wirekit/platform/socket/detail/SocketAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::detail {

namespace {

// Callers may send 23 or the system's own AF_INET6; both are taken as IPv6.
bool IsInet6(int family) { return family == kWindowsInet6 || family == AF_INET6; }

sockaddr_in* V4(sockaddr_storage& s) { return reinterpret_cast<sockaddr_in*>(&s); }
const sockaddr_in* V4(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in*>(&s); }
sockaddr_in6* V6(sockaddr_storage& s) { return reinterpret_cast<sockaddr_in6*>(&s); }
const sockaddr_in6* V6(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in6*>(&s); }

bool Fail(int wsaError) {
  WSASetLastError(wsaError);
  return false;
}

}  // namespace

SocketAddress SocketAddress::FromSystem(const sockaddr_storage& storage, socklen_t length) {
  SocketAddress address;
  if ((storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) ||
      (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6))) {
    address.m_storage = storage;
    // Stores the family's exact size, not the length passed in, so addresses of one family have
    // equal lengths whatever buffer size was reported.
    address.m_length = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  return address;
}

SocketAddress SocketAddress::Any(int family, std::uint16_t port) {
  SocketAddress address;
  address.m_storage.ss_family = static_cast<sa_family_t>(family == AF_INET6 ? AF_INET6 : AF_INET);
  address.m_length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  address.SetPort(port);
  return address;
}

std::uint16_t SocketAddress::Port() const {
  if (Empty()) {
    return 0;
  }
  return ntohs(Family() == AF_INET6 ? V6(m_storage)->sin6_port : V4(m_storage)->sin_port);
}

void SocketAddress::SetPort(std::uint16_t port) {
  if (Family() == AF_INET6) {
    V6(m_storage)->sin6_port = htons(port);
  } else if (Family() == AF_INET) {
    V4(m_storage)->sin_port = htons(port);
  }
}

bool SocketAddress::IsV4Mapped() const {
  if (Family() != AF_INET6) {
    return false;
  }
  const in6_addr& a = V6(m_storage)->sin6_addr;
  return IN6_IS_ADDR_V4MAPPED(&a);
}

bool SocketAddress::IsUnspecified() const {
  if (Family() == AF_INET) {
    return V4(m_storage)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (Family() == AF_INET6) {
    const in6_addr& a = V6(m_storage)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  return false;
}

SocketAddress SocketAddress::Unmapped() const {
  if (!IsV4Mapped()) {
    return *this;
  }
  SocketAddress plain;
  sockaddr_in* v4 = V4(plain.m_storage);
  v4->sin_family = AF_INET;
  v4->sin_port = V6(m_storage)->sin6_port;
  std::memcpy(&v4->sin_addr, &V6(m_storage)->sin6_addr.s6_addr[12], 4);
  plain.m_length = sizeof *v4;
  return plain;
}

SocketAddress SocketAddress::MappedToV6() const {
  if (Family() != AF_INET) {
    return *this;
  }
  SocketAddress mapped;
  sockaddr_in6* v6 = V6(mapped.m_storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = V4(m_storage)->sin_port;
  // Bytes 0 to 9 are zero from the fresh storage; two 0xFF bytes complete the ::ffff: prefix.
  v6->sin6_addr.s6_addr[10] = 0xFF;
  v6->sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &V4(m_storage)->sin_addr, 4);
  mapped.m_length = sizeof *v6;
  return mapped;
}

std::string SocketAddress::Text() const {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  // A v4-mapped address is unmapped first and so prints as dotted IPv4.
  const SocketAddress plain = Unmapped();
  if (plain.Family() == AF_INET) {
    ::inet_ntop(AF_INET, &V4(plain.m_storage)->sin_addr, text, sizeof text);
    return text;
  }
  if (plain.Family() != AF_INET6) {
    return std::string();
  }
  const sockaddr_in6* v6 = V6(plain.m_storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  std::string result = text;
  if (v6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    result += '%';
    result += ::if_indextoname(v6->sin6_scope_id, name) != nullptr ? std::string(name)
                                                                     : std::to_string(v6->sin6_scope_id);
  }
  return result;
}

bool ReadRecord(const SOCKADDR* name, int namelen, SocketAddress* out) {
  // The IPv4 record is the minimum for either family, so the family can be read before the length
  // that its own record needs is known.
  if (name == nullptr || namelen < static_cast<int>(sizeof(SOCKADDR_IN))) {
    return Fail(WSAEFAULT);
  }
  std::int16_t family = 0;
  // Copied rather than read through the pointer, since a caller's buffer need not be aligned for
  // the record.
  std::memcpy(&family, name, sizeof family);
  sockaddr_storage storage{};
  if (family == AF_INET) {
    SOCKADDR_IN in{};
    std::memcpy(&in, name, sizeof in);
    sockaddr_in* v4 = V4(storage);
    v4->sin_family = AF_INET;
    v4->sin_port = in.sin_port;
    v4->sin_addr.s_addr = in.sin_addr.s_addr;
    *out = SocketAddress::FromSystem(storage, sizeof *v4);
    return true;
  }
  if (!IsInet6(family)) {
    return Fail(WSAEAFNOSUPPORT);
  }
  if (namelen < static_cast<int>(sizeof(SOCKADDR_IN6))) {
    return Fail(WSAEFAULT);
  }
  SOCKADDR_IN6 in6{};
  std::memcpy(&in6, name, sizeof in6);
  sockaddr_in6* v6 = V6(storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = in6.sin6_port;
  v6->sin6_flowinfo = in6.sin6_flowinfo;
  std::memcpy(&v6->sin6_addr, in6.sin6_addr.u.Byte, 16);
  v6->sin6_scope_id = in6.sin6_scope_id;
  *out = SocketAddress::FromSystem(storage, sizeof *v6);
  return true;
}

bool WriteRecord(const SocketAddress& address, int inet6Family, SOCKADDR* name, int* namelen,
                 bool zeroWhatDoesNotFit) {
  // A caller that wants no address passes null; that succeeds and leaves *namelen alone.
  if (name == nullptr) {
    return true;
  }
  // Below the IPv4 size nothing is written, even with zeroWhatDoesNotFit.
  if (namelen == nullptr || *namelen < static_cast<int>(sizeof(SOCKADDR_IN))) {
    return Fail(WSAEFAULT);
  }
  // Unmapping comes first, so an IPv4 peer on a dual-stack socket needs room for a SOCKADDR_IN and
  // no more.
  SocketAddress plain = address.Unmapped();
  if (plain.Family() == AF_INET6 && plain.IsUnspecified() && *namelen < static_cast<int>(sizeof(SOCKADDR_IN6))) {
    plain = SocketAddress::Any(AF_INET, plain.Port());  // every address, as an IPv4 caller knows it
  }
  const sockaddr_storage& storage = *reinterpret_cast<const sockaddr_storage*>(plain.Get());
  if (plain.Family() == AF_INET) {
    SOCKADDR_IN in{};
    in.sin_family = AF_INET;
    in.sin_port = V4(storage)->sin_port;
    in.sin_addr.s_addr = V4(storage)->sin_addr.s_addr;
    std::memcpy(name, &in, sizeof in);
    *namelen = sizeof in;
    return true;
  }
  // Reached with an empty address, whose family is AF_UNSPEC.
  if (plain.Family() != AF_INET6) {
    return Fail(WSAEAFNOSUPPORT);
  }
  if (*namelen < static_cast<int>(sizeof(SOCKADDR_IN6))) {
    if (zeroWhatDoesNotFit) {
      // Clears no more than the caller's stated size, before *namelen is overwritten with the size
      // needed.
      std::memset(name, 0, static_cast<std::size_t>(*namelen));
      *namelen = sizeof(SOCKADDR_IN6);
    }
    return Fail(WSAEFAULT);
  }
  SOCKADDR_IN6 in6{};
  in6.sin6_family = static_cast<std::int16_t>(inet6Family);
  in6.sin6_port = V6(storage)->sin6_port;
  in6.sin6_flowinfo = V6(storage)->sin6_flowinfo;
  std::memcpy(in6.sin6_addr.u.Byte, &V6(storage)->sin6_addr, 16);
  in6.sin6_scope_id = V6(storage)->sin6_scope_id;
  std::memcpy(name, &in6, sizeof in6);
  *namelen = sizeof in6;
  return true;
}

bool NameText(SOCKET s, bool peer, std::string* text, std::uint16_t* port) {
  SOCKADDR_STORAGE record{};
  int length = sizeof record;
  auto* name = reinterpret_cast<SOCKADDR*>(&record);
  SocketAddress address;
  // The query fills in length before ReadRecord uses it, as || runs left to right; on failure
  // *text and *port keep their values.
  if ((peer ? getpeername(s, name, &length) : getsockname(s, name, &length)) == SOCKET_ERROR ||
      !ReadRecord(name, length, &address)) {
    return false;
  }
  *text = address.Text();
  *port = address.Port();
  return true;
}

}  // namespace wirekit::detail
