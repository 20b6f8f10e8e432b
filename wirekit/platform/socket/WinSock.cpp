// The plain Windows Sockets calls over the socket table. Every descriptor
// is non-blocking underneath; a call that would block waits in WaitSocket,
// which a closesocket from another thread ends.
#include "wirekit/platform/socket/WinSock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wirekit/platform/kernel/detail/LastError.h"
#include "wirekit/platform/socket/detail/BlockingWait.h"
#include "wirekit/platform/socket/detail/HostResolver.h"
#include "wirekit/platform/socket/detail/SocketAddress.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "wirekit/platform/socket/detail/SocketTable.h"
#include "wirekit/platform/socket/detail/TlsSocketCalls.h"

// glibc may define these as macros; the functions below carry the names.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace wirekit {

namespace {

using detail::SocketRef;

// The Windows Sockets flag value of MSG_WAITALL (the others that a caller
// may pass, MSG_OOB, MSG_PEEK and MSG_DONTROUTE, have the same values on
// both systems).
constexpr int kWsaWaitAll = 0x8;

int Fail(int wsaError) {
  WSASetLastError(wsaError);
  return SOCKET_ERROR;
}

int FailFromErrno() {
  detail::SetSocketErrorFromErrno();
  return SOCKET_ERROR;
}

SocketRef Lookup(SOCKET s) {
  SocketRef entry = detail::FindSocket(s);
  if (!entry) {
    WSASetLastError(WSAENOTSOCK);
  }
  return entry;
}

int SystemFlags(int flags) {
  int out = flags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE);
  if ((flags & kWsaWaitAll) != 0) {
    out |= MSG_WAITALL;
  }
  if ((flags & MSG_MORE_FOLLOWS) != 0) {
    out |= MSG_MORE;
  }
  return out;
}

using detail::SocketAddress;

// A caller's record for a call on `entry`: an IPv4 address meets an IPv6
// socket in its v4-mapped form (which a socket with IPV6_V6ONLY off takes).
bool ReadAddress(const detail::SocketEntry& entry, const SOCKADDR* name, int namelen, SocketAddress* out) {
  if (!detail::ReadRecord(name, namelen, out)) {
    return false;
  }
  if (entry.IsInet6()) {
    *out = out->MappedToV6();
  }
  return true;
}

int TimeoutMs(const TIMEVAL* timeout) {
  if (timeout == nullptr) {
    return -1;
  }
  const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, 0x7FFFFFFF));
}

// A TLS connection is made only once its handshake has ended, within what
// is left of the connect's time-out.
int FinishConnect(detail::SocketEntry& entry, const detail::WaitLimit& limit) {
  if (entry.Channel() == nullptr || entry.NonBlocking()) {
    return 0;
  }
  return detail::HandshakeBlocking(entry, detail::LimitLeft(limit)) ? 0 : SOCKET_ERROR;
}

// The handle of an accepted connection; a blocking accept on a TLS
// listener returns it only once its handshake has ended (a failed one
// closes it).
SOCKET FinishAccept(const detail::SocketEntry& listener, int fd) {
  const SOCKET s = detail::InsertAccepted(fd, listener);
  if (s == INVALID_SOCKET || !listener.IsTls() || listener.NonBlocking()) {
    return s;
  }
  SocketRef accepted = detail::FindSocket(s);
  if (accepted && detail::HandshakeBlocking(*accepted, listener.Tls()->Settings().dwHandshakeTimeout)) {
    return s;
  }
  const int error = WSAGetLastError();
  closesocket(s);
  WSASetLastError(error);
  return INVALID_SOCKET;
}

}  // namespace

SOCKET socket(int af, int type, int protocol) {
  const bool inet6 = af == AF_INET6 || af == detail::kWindowsInet6;
  if (af != AF_INET && !inet6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  const int fd = ::socket(inet6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    detail::SetSocketErrorFromErrno();
    return INVALID_SOCKET;
  }
  if (inet6) {
    // IPv6 alone until the caller says otherwise, as on the original
    // platform, whatever this system's default.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return detail::InsertSocket(fd, inet6 ? af : 0);
}

int bind(SOCKET s, const SOCKADDR* name, int namelen) {
  SocketRef entry = Lookup(s);
  SocketAddress local;
  if (!entry || !ReadAddress(*entry, name, namelen, &local)) {
    return SOCKET_ERROR;
  }
  if (local.Port() != 0) {
    const int on = 1;
    ::setsockopt(entry->Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(entry->Fd(), local.Get(), local.Length()) != 0) {
    return FailFromErrno();
  }
  return 0;
}

int listen(SOCKET s, int backlog) {
  SocketRef entry = Lookup(s);
  if (!entry) {
    return SOCKET_ERROR;
  }
  // Also here, for a listener bound to a port of the system's choice: the
  // connections it accepts inherit the option, and so do their TIME_WAIT
  // remains, which then never hold up a later listener on that port.
  if (entry->IsTls() && !entry->Tls()->CanServe()) {
    detail::SetTlsFailure(WSAETLSFAILED, "a TLS server needs a certificate chain and its private key");
    return SOCKET_ERROR;
  }
  const int on = 1;
  ::setsockopt(entry->Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::listen(entry->Fd(), backlog) != 0) {
    return FailFromErrno();
  }
  if (auto observer = entry->Observer(); observer && !observer->OnListening()) {
    return FailFromErrno();  // listening, but nobody could ever be told of a connection
  }
  return 0;
}

SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen) {
  SocketRef entry = Lookup(s);
  if (!entry) {
    return INVALID_SOCKET;
  }
  if (addr != nullptr && (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(SOCKADDR_IN)))) {
    WSASetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  for (;;) {
    SocketAddress peer;
    int fd = -1;
    const detail::AcceptStep step = detail::AcceptWithoutWaiting(*entry, &fd, &peer);
    if (step == detail::AcceptStep::kTaken) {
      // The connection is taken even when its address does not fit the
      // caller's buffer (which then says so by its family of 0).
      const int before = WSAGetLastError();
      if (!detail::WriteRecord(peer, entry->Inet6Family(), addr, addrlen, true)) {
        WSASetLastError(before);
      }
      return FinishAccept(*entry, fd);
    }
    if (step == detail::AcceptStep::kFailed) {
      return INVALID_SOCKET;
    }
    if (entry->NonBlocking()) {
      WSASetLastError(WSAEWOULDBLOCK);
      return INVALID_SOCKET;
    }
    if (!detail::WaitSocket(*entry, POLLIN)) {
      return INVALID_SOCKET;
    }
  }
}

int connect(SOCKET s, const SOCKADDR* name, int namelen) {
  SocketRef entry = Lookup(s);
  SocketAddress peer;
  if (!entry || !ReadAddress(*entry, name, namelen, &peer)) {
    return SOCKET_ERROR;
  }
  // The session exists before the connection does: no byte of it can go
  // out in plain text.
  if (entry->IsTls() && entry->Channel() == nullptr &&
      !entry->MakeChannel(detail::TlsChannel::Role::kClient, entry->Tls())) {
    return SOCKET_ERROR;
  }
  const detail::WaitLimit limit(entry->ConnectTimeout());
  if (::connect(entry->Fd(), peer.Get(), peer.Length()) == 0) {
    return FinishConnect(*entry, limit);
  }
  // EINTR leaves the connection being made in the background, like
  // EINPROGRESS; both end by waiting for writability.
  if (errno != EINPROGRESS && errno != EINTR) {
    return FailFromErrno();
  }
  if (entry->NonBlocking()) {
    return Fail(WSAEWOULDBLOCK);
  }
  if (!detail::WaitSocket(*entry, POLLOUT, detail::LimitLeft(limit))) {
    return SOCKET_ERROR;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(entry->Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return FailFromErrno();
  }
  if (error != 0) {
    return Fail(detail::WsaErrorFromErrno(error));
  }
  return FinishConnect(*entry, limit);
}

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const TIMEVAL* timeout) {
  struct Watched {
    SOCKET handle;
    SocketRef entry;
    short events;
  };
  std::vector<Watched> watched;
  fd_set* sets[3] = {readfds, writefds, exceptfds};
  const short kinds[3] = {POLLIN, POLLOUT, POLLPRI};
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) {
      continue;
    }
    for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
      const SOCKET h = sets[k]->fd_array[i];
      auto it = std::find_if(watched.begin(), watched.end(), [h](const Watched& w) { return w.handle == h; });
      if (it == watched.end()) {
        SocketRef entry = Lookup(h);
        if (!entry) {
          return SOCKET_ERROR;
        }
        watched.push_back({h, std::move(entry), 0});
        it = watched.end() - 1;
      }
      it->events = static_cast<short>(it->events | kinds[k]);
    }
  }
  if (watched.empty()) {
    return Fail(WSAEINVAL);
  }
  if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
    return Fail(WSAEINVAL);
  }

  // Each socket is polled beside its wake descriptor, so a closesocket from
  // another thread ends the wait.
  std::vector<pollfd> polls;
  polls.reserve(watched.size() * 2);
  for (const Watched& w : watched) {
    polls.push_back({w.entry->Fd(), w.events, 0});
    polls.push_back({w.entry->WakeFd(), POLLIN, 0});
  }
  // Plaintext that a TLS session holds already makes its handle readable
  // without the descriptor being so: the poll then only looks.
  bool held = false;
  for (const Watched& w : watched) {
    if (detail::TlsChannel* channel = w.entry->Channel(); channel != nullptr && (w.events & POLLIN) != 0) {
      held = held || channel->HasPending();
    }
  }
  const int limit = held ? 0 : TimeoutMs(timeout);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int left = limit;
    if (limit > 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      left = spent >= limit ? 0 : static_cast<int>(limit - spent);
    }
    const int r = ::poll(polls.data(), polls.size(), left);
    if (r >= 0) {
      break;
    }
    if (errno != EINTR) {
      return FailFromErrno();
    }
  }

  int ready = 0;
  for (int k = 0; k < 3; ++k) {
    if (sets[k] != nullptr) {
      FdSetZero(sets[k]);
    }
  }
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const Watched& w = watched[i];
    const short got = polls[2 * i].revents;
    const bool closed = polls[2 * i + 1].revents != 0 || w.entry->Closed();
    const detail::TlsChannel* channel = w.entry->Channel();
    const bool readable =
        (got & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) != 0 || (channel != nullptr && channel->HasPending());
    const bool writable = (got & (POLLOUT | POLLHUP | POLLERR)) != 0;
    const bool exceptional = (got & POLLPRI) != 0;
    const bool marks[3] = {readable || closed, writable || closed, exceptional || closed};
    for (int k = 0; k < 3; ++k) {
      if (sets[k] != nullptr && (w.events & kinds[k]) != 0 && marks[k]) {
        FdSetAdd(w.handle, sets[k]);
        ++ready;
      }
    }
  }
  return ready;
}

int send(SOCKET s, const char* buf, int len, int flags) {
  SocketRef entry = Lookup(s);
  if (!entry) {
    return SOCKET_ERROR;
  }
  if (len < 0 || (buf == nullptr && len > 0)) {
    return Fail(WSAEFAULT);
  }
  if (entry->IsTls()) {
    if (entry->Channel() == nullptr) {
      return Fail(WSAENOTCONN);
    }
    return detail::SendTls(*entry, buf, len, (flags & MSG_MORE_FOLLOWS) != 0);
  }
  const int systemFlags = SystemFlags(flags) | MSG_NOSIGNAL;
  const detail::BlockingSendScope scope(*entry);
  if (scope.Nested() && !entry->NonBlocking()) {
    return Fail(WSAEINPROGRESS);  // a handler served by this socket's own blocked send
  }
  int sent = 0;
  for (;;) {
    switch (detail::SendWithoutWaiting(*entry, buf, len, systemFlags, &sent)) {
      case detail::SendStep::kAll:
        return sent;
      case detail::SendStep::kFailed:
        return sent > 0 ? sent : SOCKET_ERROR;
      case detail::SendStep::kNoRoom:
        if (entry->NonBlocking()) {
          return sent > 0 ? sent : Fail(WSAEWOULDBLOCK);
        }
        if (!detail::WaitSocket(*entry, POLLOUT)) {
          return sent > 0 ? sent : SOCKET_ERROR;
        }
        break;
    }
  }
}

int recv(SOCKET s, char* buf, int len, int flags) {
  SocketRef entry = Lookup(s);
  if (!entry) {
    return SOCKET_ERROR;
  }
  if (len < 0 || (buf == nullptr && len > 0)) {
    return Fail(WSAEFAULT);
  }
  const bool waitAll = (flags & kWsaWaitAll) != 0 && (flags & MSG_PEEK) == 0;
  if (entry->IsTls()) {
    if (entry->Channel() == nullptr) {
      return Fail(WSAENOTCONN);
    }
    return detail::ReceiveTls(*entry, buf, len, (flags & MSG_PEEK) != 0, waitAll);
  }
  const int systemFlags = (SystemFlags(flags) & ~MSG_WAITALL) | MSG_DONTWAIT;
  int got = 0;
  for (;;) {
    const ssize_t n = ::recv(entry->Fd(), buf + got, static_cast<std::size_t>(len - got), systemFlags);
    if (n > 0) {
      got += static_cast<int>(n);
      if (!waitAll || got == len) {
        return got;
      }
      continue;
    }
    if (n == 0) {
      return got;  // the peer has closed (or len was 0)
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      detail::SetCallError(*entry);
      return got > 0 ? got : SOCKET_ERROR;
    }
    if (entry->NonBlocking()) {
      return got > 0 ? got : Fail(WSAEWOULDBLOCK);
    }
    if (!detail::WaitSocket(*entry, POLLIN)) {
      return got > 0 ? got : SOCKET_ERROR;
    }
  }
}

int shutdown(SOCKET s, int how) {
  SocketRef entry = Lookup(s);
  if (!entry) {
    return SOCKET_ERROR;
  }
  if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH) {
    return Fail(WSAEINVAL);
  }
  // A TLS end of sending is told inside the session first (close_notify),
  // so the peer can tell it from a cut connection.
  if (detail::TlsChannel* channel = entry->Channel(); channel != nullptr && how != SD_RECEIVE) {
    channel->Shutdown();
  }
  // SD_RECEIVE, SD_SEND and SD_BOTH have the values of SHUT_RD, SHUT_WR and
  // SHUT_RDWR.
  if (::shutdown(entry->Fd(), how) != 0) {
    return FailFromErrno();
  }
  return 0;
}

int closesocket(SOCKET s) {
  SocketRef entry = detail::RemoveSocket(s);
  if (!entry) {
    return Fail(WSAENOTSOCK);
  }
  if (detail::TlsChannel* channel = entry->Channel()) {
    channel->Shutdown();  // close_notify, as far as the system takes it now
  }
  entry->MarkClosed();
  // Another call still holds the entry (a wait, or a send under way on
  // another thread): the wake descriptor ends the waits, and the shutdown
  // makes a send or receive in progress end now rather than at the
  // descriptor's close, which waits for its last user.
  if (entry.use_count() > 1) {
    ::shutdown(entry->Fd(), SHUT_RDWR);
  }
  return 0;
}

namespace {

// The system's level and option for a Windows Sockets (or already native)
// pair; false for an option this layer does not offer.
bool NativeOption(int level, int optname, int* nativeLevel, int* nativeName) {
  if (level == 6 && optname == 1) {  // IPPROTO_TCP, TCP_NODELAY: the same numbers
    *nativeLevel = IPPROTO_TCP;
    *nativeName = TCP_NODELAY;
    return true;
  }
  if (level == 41 && (optname == 27 || optname == IPV6_V6ONLY)) {  // IPPROTO_IPV6 is 41 on both
    *nativeLevel = IPPROTO_IPV6;
    *nativeName = IPV6_V6ONLY;
    return true;
  }
  struct Pair {
    int windows;
    int native;
  };
  static constexpr Pair kSocketLevel[] = {
      {0x0004, SO_REUSEADDR}, {0x0008, SO_KEEPALIVE}, {0x0080, SO_LINGER}, {0x1001, SO_SNDBUF}, {0x1002, SO_RCVBUF}};
  if (level != 0xFFFF && level != SOL_SOCKET) {
    return false;
  }
  for (const Pair& p : kSocketLevel) {
    if ((level == 0xFFFF && optname == p.windows) || (level == SOL_SOCKET && optname == p.native)) {
      *nativeLevel = SOL_SOCKET;
      *nativeName = p.native;
      return true;
    }
  }
  return false;
}

// Whole seconds, at least 1, for the keepalive times.
int Seconds(DWORD ms) { return static_cast<int>(std::clamp<DWORD>((ms + 999) / 1000, 1, 32767)); }

bool ApplyLiveness(int fd, const LIVENESS& liveness) {
  const bool on = liveness != LIVENESS{};
  const int keepalive = on ? 1 : 0;
  const int idle = Seconds(liveness.dwIdle);
  const int interval = Seconds(liveness.dwInterval);
  const int probes = static_cast<int>(std::clamp<DWORD>(liveness.dwProbes, 1, 127));
  const unsigned userTimeout = liveness.dwUserTimeout;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0) {
    return false;
  }
  return !on || (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                 ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                 ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0);
}

}  // namespace

LIVENESS LivenessWithin(DWORD dwBoundMs) {
  if (dwBoundMs == 0) {
    return LIVENESS{};
  }
  constexpr DWORD kSecond = 1000;
  const DWORD bound = std::max<DWORD>(dwBoundMs, 2 * kSecond);
  // Probes count in whole seconds. An idle connection ends at the first
  // probe sent once the user time-out has passed since the peer was last
  // heard, that is at most one interval after it.
  const DWORD interval = bound < 10 * kSecond ? kSecond : bound / 10 / kSecond * kSecond;
  const DWORD idle = std::max<DWORD>(kSecond, bound / 2 / kSecond * kSecond);
  const DWORD userTimeout = bound - interval;
  const DWORD probes = userTimeout > idle ? (userTimeout - idle + interval - 1) / interval + 1 : 1;
  return LIVENESS{idle, interval, probes, userTimeout};
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  SocketRef entry = Lookup(s);
  if (!entry) {
    return SOCKET_ERROR;
  }
  // The level is the Windows Sockets value to callers of this layer alone
  // and the system's where its headers are included too.
  if ((level == 0xFFFF || level == SOL_SOCKET) && optname == SO_CONNECT_TIMEOUT) {
    DWORD ms = 0;
    if (optval == nullptr || optlen < static_cast<int>(sizeof ms)) {
      return Fail(WSAEFAULT);
    }
    std::memcpy(&ms, optval, sizeof ms);
    entry->SetConnectTimeout(ms);
    return 0;
  }
  if ((level == 0xFFFF || level == SOL_SOCKET) && optname == SO_LIVENESS) {
    LIVENESS liveness{};
    if (optval == nullptr || optlen < static_cast<int>(sizeof liveness)) {
      return Fail(WSAEFAULT);
    }
    std::memcpy(&liveness, optval, sizeof liveness);
    return ApplyLiveness(entry->Fd(), liveness) ? 0 : FailFromErrno();
  }
  if (level == IPPROTO_TCP && optname == TCP_ACK_PROMPTLY) {
    int on = 0;
    if (optval == nullptr || optlen < static_cast<int>(sizeof on)) {
      return Fail(WSAEFAULT);
    }
    std::memcpy(&on, optval, sizeof on);
    entry->SetAckPromptly(on != 0);
    return 0;
  }
  int nativeLevel = 0;
  int nativeName = 0;
  if (optval == nullptr || optlen < 0 || !NativeOption(level, optname, &nativeLevel, &nativeName)) {
    return Fail(optval == nullptr ? WSAEFAULT : WSAENOPROTOOPT);
  }
  if (nativeName == SO_LINGER) {
    // The Windows Sockets record holds two shorts; the system's two ints.
    if (optlen < static_cast<int>(sizeof(wirekit::LINGER))) {
      return Fail(WSAEFAULT);
    }
    wirekit::LINGER windows{};
    std::memcpy(&windows, optval, sizeof windows);
    const ::linger native{windows.l_onoff, windows.l_linger};
    return ::setsockopt(entry->Fd(), nativeLevel, nativeName, &native, sizeof native) == 0 ? 0 : FailFromErrno();
  }
  if (::setsockopt(entry->Fd(), nativeLevel, nativeName, optval, static_cast<socklen_t>(optlen)) != 0) {
    return FailFromErrno();
  }
  return 0;
}

namespace {

using NameCall = int (*)(int, sockaddr*, socklen_t*);

int AskName(SOCKET s, NameCall call, SOCKADDR* name, int* namelen) {
  SocketRef entry = Lookup(s);
  if (!entry) {
    return SOCKET_ERROR;
  }
  SocketAddress address;
  if (call(entry->Fd(), address.Out(), address.OutLength()) != 0) {
    return FailFromErrno();
  }
  if (name == nullptr) {
    return Fail(WSAEFAULT);
  }
  return detail::WriteRecord(address, entry->Inet6Family(), name, namelen) ? 0 : SOCKET_ERROR;
}

}  // namespace

int getpeername(SOCKET s, SOCKADDR* name, int* namelen) { return AskName(s, &::getpeername, name, namelen); }

int getsockname(SOCKET s, SOCKADDR* name, int* namelen) { return AskName(s, &::getsockname, name, namelen); }

unsigned long inet_addr(const char* cp) {
  if (cp == nullptr) {
    return INADDR_NONE;
  }
  return ::inet_addr(cp);
}

char* inet_ntoa(IN_ADDR in) {
  thread_local char text[16];
  const auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

HOSTENT* gethostbyname(const char* name) {
  struct Storage {
    HOSTENT entry{};
    std::string name;
    std::vector<std::uint32_t> addresses;
    std::vector<char*> addressList;
    char* aliases[1] = {nullptr};
  };
  thread_local Storage storage;
  const int error = detail::ResolveIPv4(name, storage.addresses);
  if (error != 0) {
    WSASetLastError(error);
    return nullptr;
  }
  storage.name = name;
  storage.addressList.clear();
  for (std::uint32_t& address : storage.addresses) {
    storage.addressList.push_back(reinterpret_cast<char*>(&address));
  }
  storage.addressList.push_back(nullptr);
  storage.entry.h_name = storage.name.data();
  storage.entry.h_aliases = storage.aliases;
  storage.entry.h_addrtype = AF_INET;
  storage.entry.h_length = sizeof(std::uint32_t);
  storage.entry.h_addr_list = storage.addressList.data();
  return &storage.entry;
}

std::uint16_t(htons)(std::uint16_t hostshort) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint16_t>((hostshort << 8) | (hostshort >> 8));
  }
  return hostshort;
}

std::uint16_t(ntohs)(std::uint16_t netshort) { return (htons)(netshort); }

std::uint32_t(htonl)(std::uint32_t hostlong) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap32(hostlong);
  }
  return hostlong;
}

std::uint32_t(ntohl)(std::uint32_t netlong) { return (htonl)(netlong); }

int SetSocketTls(SOCKET s, const TlsSettings* pSettings, const char* lpszPeerName) {
  if (pSettings == nullptr) {
    return detail::SetSocketTls(s, nullptr, lpszPeerName);
  }
  std::string error;
  int code = 0;
  std::shared_ptr<const detail::TlsConfig> config = detail::MakeTlsConfig(*pSettings, &error, &code);
  if (!config) {
    detail::SetTlsFailure(code, error);
    return SOCKET_ERROR;
  }
  return detail::SetSocketTls(s, std::move(config), lpszPeerName);
}

CString GetLastTlsError() { return CString(detail::LastTlsFailure().c_str()); }

int WSAGetLastError() { return detail::LastSocketError(); }

void WSASetLastError(int iError) { detail::SetSocketError(iError); }

namespace detail {

void StartSocketLayerForThread() { SetSocketError(0); }

int SetSocketTls(SOCKET s, std::shared_ptr<const TlsConfig> config, const char* peerName) {
  SocketRef entry = FindSocket(s);
  if (!entry) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (entry->Channel() != nullptr) {
    WSASetLastError(WSAEISCONN);
    return SOCKET_ERROR;
  }
  entry->SetTlsPeerName(peerName != nullptr ? peerName : "");
  entry->SetTls(std::move(config));
  return 0;
}

int StartTlsClient(SOCKET s, std::shared_ptr<const TlsConfig> config, const char* peerName, DWORD limitMs) {
  if (SetSocketTls(s, std::move(config), peerName) != 0) {
    return SOCKET_ERROR;
  }
  SocketRef entry = FindSocket(s);
  if (!entry || !entry->MakeChannel(TlsChannel::Role::kClient, entry->Tls())) {
    return SOCKET_ERROR;
  }
  return HandshakeBlocking(*entry, limitMs) ? 0 : SOCKET_ERROR;
}

int NativeDescriptor(SOCKET s) {
  SocketRef entry = FindSocket(s);
  return entry ? entry->Fd() : -1;
}

}  // namespace detail

}  // namespace wirekit
