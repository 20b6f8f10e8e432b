// One IPv4 or IPv6 address with its port, in the system's own record, and
// its passage to and from the Windows Sockets records that callers of the
// layer hand in and get back. Internal to the platform layer.
//
// Distinct objects: safe. Shared objects: unsafe (a plain value).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::detail {

// The IPv6 family as Windows Sockets numbers it, whatever AF_INET6 means
// where the system's headers are included.
inline constexpr int kWindowsInet6 = 23;

class SocketAddress {
 public:
  SocketAddress() = default;
  // Copies a record the system filled in; empty when it is of neither family.
  static SocketAddress FromSystem(const sockaddr_storage& storage, socklen_t length);
  // Every local address of `family` (AF_INET or AF_INET6) at `port` (host order).
  static SocketAddress Any(int family, std::uint16_t port);

  bool Empty() const { return m_length == 0; }
  // AF_INET, AF_INET6 (the system's values), or AF_UNSPEC when empty.
  int Family() const { return Empty() ? AF_UNSPEC : m_storage.ss_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_storage); }
  socklen_t Length() const { return m_length; }
  // For the system calls that fill an address in (accept, getpeername).
  sockaddr* Out() { return reinterpret_cast<sockaddr*>(&m_storage); }
  socklen_t* OutLength() {
    m_length = sizeof m_storage;
    return &m_length;
  }

  std::uint16_t Port() const;  // host order
  void SetPort(std::uint16_t port);
  // ::ffff:a.b.c.d, the form in which a dual-stack socket meets IPv4.
  bool IsV4Mapped() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // A v4-mapped address as plain IPv4; anything else as it is.
  SocketAddress Unmapped() const;
  // A plain IPv4 address as v4-mapped IPv6, for a connect on an IPv6 socket.
  SocketAddress MappedToV6() const;
  // Dotted IPv4, or IPv6 text with the scope of a link-local address
  // ("fe80::1%eth0"; the number when the interface has no name).
  std::string Text() const;

 private:
  sockaddr_storage m_storage{};
  socklen_t m_length = 0;
};

// Reads a caller's record (SOCKADDR_IN, or SOCKADDR_IN6 with either IPv6
// family number). False, with the last error set, when it is too short for
// its family (WSAEFAULT) or of another family (WSAEAFNOSUPPORT).
bool ReadRecord(const SOCKADDR* name, int namelen, SocketAddress* out);

// Writes `address` for a caller: a v4-mapped or plain IPv4 address as a
// SOCKADDR_IN, any other IPv6 address as a SOCKADDR_IN6 whose family is
// `inet6Family`; an unspecified IPv6 address, which fits nowhere smaller,
// as 0.0.0.0 into a buffer too short for IPv6. *namelen becomes the size
// written. False (WSAEFAULT) when the buffer is too short for the record;
// with `zeroWhatDoesNotFit` the buffer is then zeroed and *namelen set to
// the size needed (an accept that must not lose its connection).
bool WriteRecord(const SocketAddress& address, int inet6Family, SOCKADDR* name, int* namelen,
                 bool zeroWhatDoesNotFit = false);

// The text (as SocketAddress::Text) and port of the peer's (peer) or the
// local (!peer) address of socket handle `s`. False, with the last error
// set, when the socket has none.
bool NameText(SOCKET s, bool peer, std::string* text, std::uint16_t* port);

}  // namespace wirekit::detail
