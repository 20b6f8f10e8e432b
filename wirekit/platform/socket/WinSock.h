// The Windows Sockets calls, as thin functions over POSIX sockets.
//
// A SOCKET is a handle into a process-wide socket table, not a raw
// descriptor: handles are never reused, so a handle closed by one thread can
// never name somebody else's descriptor. closesocket wakes every call that
// another thread has in progress on the handle (select, recv, send, accept,
// connect: they fail, or select reports the handle ready), and the
// descriptor itself is closed only when no call uses it any more.
//
// Calls block as their POSIX counterparts do (and serve meanwhile the
// messages that other threads send to the calling thread's windows; a send
// made from such a handler on a socket whose own blocked send serves it
// fails with WSAEINPROGRESS, so the unit under way stays whole), except
// on a handle that an
// event socket (CAsyncSocket, CSocket) owns: there they fail with
// WSAEWOULDBLOCK, and since the owner reads ahead, its Receive is the way
// to its bytes (recv and select do not see what it has buffered).
// send never raises SIGPIPE; EINTR is retried. Failures return
// SOCKET_ERROR (or INVALID_SOCKET) and set the calling thread's last error
// (WSAGetLastError) in the Windows Sockets numbering.
//
// IPv4 and IPv6. A socket made with AF_INET6 takes and gives SOCKADDR_IN6
// records and is IPv6 only until IPV6_V6ONLY is turned off, as on the
// original platform; then it serves IPv4 peers too, and reports them as
// plain IPv4 (SOCKADDR_IN, 16 bytes), never in the v4-mapped IPv6 form.
// The IPv4 record forms (a 16-byte buffer, inet_ntoa, gethostbyname) stay
// IPv4 only: an IPv6 address does not fit them (WSAEFAULT), except that
// the unspecified address of a socket bound to every address reads as
// 0.0.0.0. Names resolve through getaddrinfo.
//
// Distinct objects: safe. Shared objects: every call is safe from any
// thread; closesocket on a handle that another thread is using wakes it.
#pragma once

#include <cstdint>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/TlsSettings.h"

namespace wirekit {

// These values are the same on Windows Sockets and on Linux; where the
// system's socket headers are also included, their macros stand instead.
#ifndef AF_UNSPEC
inline constexpr int AF_UNSPEC = 0;
#endif
#ifndef AF_INET
inline constexpr int AF_INET = 2;
#endif
// IPv6 is 23 on Windows Sockets and 10 on Linux. Where the system's headers
// came first their value stands; the calls take either, and the records
// they write carry the value that the socket was made with (23 for the
// sockets of the event socket classes and of the library's services).
#ifndef AF_INET6
inline constexpr int AF_INET6 = 23;
#endif
#ifndef SOCK_STREAM
inline constexpr int SOCK_STREAM = 1;
#endif
#ifndef MSG_PEEK
inline constexpr int MSG_PEEK = 2;
#endif
#ifndef INADDR_ANY
inline constexpr std::uint32_t INADDR_ANY = 0;
#endif
#ifndef INADDR_NONE
inline constexpr std::uint32_t INADDR_NONE = 0xFFFFFFFFu;
#endif

#ifndef IPPROTO_TCP
inline constexpr int IPPROTO_TCP = 6;
#endif
#ifndef IPPROTO_IPV6
inline constexpr int IPPROTO_IPV6 = 41;
#endif
// Windows Sockets numbers it 27, Linux 26; setsockopt takes either.
#ifndef IPV6_V6ONLY
inline constexpr int IPV6_V6ONLY = 27;
#endif
#ifndef TCP_NODELAY
inline constexpr int TCP_NODELAY = 1;
#endif
#ifndef SOL_SOCKET
inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
#endif

struct LINGER {
  unsigned short l_onoff;
  unsigned short l_linger;
};

// A flag of this layer's own for send: more bytes of the same unit follow in
// the next send, so these may be held back and sent together with them in
// full segments. The last send of a unit goes without it and pushes all.
inline constexpr int MSG_MORE_FOLLOWS = 0x00100000;

// A flag of this layer's own for the Send of an event socket, made on the
// thread that owns it from a handler that its loop runs: other small units
// may follow from the same work, so these bytes may be held back and sent
// with them in full segments. They go at once when the loop runs out of
// work, before the thread waits or sleeps, or when the send itself has to
// wait for room, never later (see CAsyncSocket). Anywhere else (another
// thread, code outside the loop's handlers, a plain socket) the flag
// changes nothing. The bytes on the wire are the same either way.
inline constexpr int MSG_PUSH_WHEN_IDLE = 0x00200000;

// A socket option of this layer's own (level IPPROTO_TCP), for a socket
// that a CAsyncSocket reads: a nonzero int asks that every read which
// empties the kernel's receive queue be followed by an immediate
// acknowledgement. The read-ahead takes everything that has come, so the
// kernel would otherwise leave its acknowledgement to the delayed timer,
// and a peer sending small records with Nagle's algorithm would wait for
// it before each segment. For one-way streams; a request/response peer
// gets its acknowledgement with the answer anyway. No change on the wire
// beyond when acknowledgements go.
inline constexpr int TCP_ACK_PROMPTLY = 0x7701;

// A socket option of this layer's own (level SOL_SOCKET): a DWORD of
// milliseconds that bounds a blocking connect on the socket. When it runs
// out the connect fails with WSAETIMEDOUT; INFINITE (the default for a
// plain socket) leaves the bound to the system, about two minutes on Linux
// while the peer's host never answers.
inline constexpr int SO_CONNECT_TIMEOUT = 0x7702;

// The bound of every connect that the library's own classes make, unless
// their SetConnectTimeout says otherwise. A name that resolves to several
// addresses has them tried in the resolver's order within this one bound:
// each attempt may take its share of what is left (a half of it with two
// addresses to go, all of it for the last), and a refused or unreachable
// address passes its time on to the next at once.
inline constexpr DWORD kDefaultConnectTimeout = 30000;

// How soon a connection whose peer has gone silent (its host powered off,
// a cable cut, a middlebox that forgot the connection, so that no reset
// and no close ever comes) is given up. Then every call and notice on it
// ends as it does after the peer's reset, with WSAETIMEDOUT: a blocked
// receive or send fails, the event sockets get their close notice. All
// zero (the default) leaves the system's behaviour: an idle connection is
// kept for ever and unanswered data is retried for about 15 minutes.
//   dwIdle, dwInterval: after dwIdle ms in which nothing came from the
//     peer, a keepalive probe goes out every dwInterval ms (both taken in
//     whole seconds, at least 1);
//   dwProbes: so many unanswered probes end the connection, when
//     dwUserTimeout is 0;
//   dwUserTimeout: sent data (or probes) unanswered for so many ms end the
//     connection, also while unacknowledged data waits to be sent (an idle
//     connection ends at the first probe that goes out after that time).
// LivenessWithin picks the four for a bound.
struct LIVENESS {
  DWORD dwIdle;
  DWORD dwInterval;
  DWORD dwProbes;
  DWORD dwUserTimeout;

  friend bool operator==(const LIVENESS&, const LIVENESS&) = default;
};

// Values that give a silent peer up within dwBoundMs, both while the
// connection is idle and while sent data waits for an answer: probes from
// half the bound on, and an answer awaited for the bound less one probe
// interval. Bounds below 2000 ms are taken as 2000 (probes count in whole
// seconds). 0 gives all zero: the system's behaviour.
WIREKIT_API LIVENESS LivenessWithin(DWORD dwBoundMs);

// A socket option of this layer's own (level SOL_SOCKET): a LIVENESS record
// for the socket. Set on a listening socket, it holds for the connections
// it accepts too.
inline constexpr int SO_LIVENESS = 0x7703;

// shutdown directions.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

struct IN_ADDR {
  std::uint32_t s_addr;  // network byte order
};

struct SOCKADDR {
  std::uint16_t sa_family;
  char sa_data[14];
};

// 16 bytes, laid out as the IPv4 address record of both platforms.
struct SOCKADDR_IN {
  std::int16_t sin_family;
  std::uint16_t sin_port;  // network byte order
  IN_ADDR sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16);

struct IN6_ADDR {
  union {
    std::uint8_t Byte[16];
    std::uint16_t Word[8];
  } u;
};

// 28 bytes, laid out as the IPv6 address record of both platforms.
struct SOCKADDR_IN6 {
  std::int16_t sin6_family;
  std::uint16_t sin6_port;  // network byte order
  std::uint32_t sin6_flowinfo;
  IN6_ADDR sin6_addr;
  std::uint32_t sin6_scope_id;  // the interface of a link-local address
};
static_assert(sizeof(SOCKADDR_IN6) == 28);

// Room for an address record of either family.
struct SOCKADDR_STORAGE {
  std::int16_t ss_family;
  char ss_pad1[6];
  std::int64_t ss_align;
  char ss_pad2[112];
};
static_assert(sizeof(SOCKADDR_STORAGE) == 128);

struct HOSTENT {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};

struct TIMEVAL {
  long tv_sec;
  long tv_usec;
};

inline constexpr unsigned kFdSetSize = 64;
// A set of socket handles, as Windows Sockets lays it out.
struct fd_set {
  unsigned fd_count;
  SOCKET fd_array[kFdSetSize];
};
inline void FdSetZero(fd_set* set) { set->fd_count = 0; }
inline void FdSetAdd(SOCKET s, fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      return;
    }
  }
  if (set->fd_count < kFdSetSize) {
    set->fd_array[set->fd_count++] = s;
  }
}
inline bool FdSetHas(SOCKET s, const fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      return true;
    }
  }
  return false;
}

// af: AF_INET, or AF_INET6 (either numbering), IPv6 only until
// IPV6_V6ONLY is turned off.
WIREKIT_API SOCKET socket(int af, int type, int protocol);
// Sockets bound to a given port and listening sockets get SO_REUSEADDR,
// so that a server restarts at once over connections of its last run that
// wait in TIME_WAIT; on Linux it does not let a second listener share the
// port.
WIREKIT_API int bind(SOCKET s, const SOCKADDR* name, int namelen);
WIREKIT_API int listen(SOCKET s, int backlog);
// An IPv6 peer whose record does not fit addrlen is still accepted: the
// buffer is zeroed (a family of 0) and *addrlen says what it would take.
WIREKIT_API SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen);
WIREKIT_API int connect(SOCKET s, const SOCKADDR* name, int namelen);
// The sets hold handles; nfds is ignored. A null timeout waits without
// limit. Returns the number of ready handles, 0 on time-out, SOCKET_ERROR on
// failure. A handle closed during the wait counts as ready (readable).
WIREKIT_API int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const TIMEVAL* timeout);
WIREKIT_API int send(SOCKET s, const char* buf, int len, int flags);
WIREKIT_API int recv(SOCKET s, char* buf, int len, int flags);
WIREKIT_API int shutdown(SOCKET s, int how);
WIREKIT_API int closesocket(SOCKET s);
// Options of the levels the library and its tools use: IPPROTO_TCP
// (TCP_NODELAY), IPPROTO_IPV6 (IPV6_V6ONLY) and SOL_SOCKET (SO_REUSEADDR,
// SO_KEEPALIVE, SO_LINGER, SO_SNDBUF, SO_RCVBUF), in the Windows Sockets
// numbering or, where the system's headers came first, in theirs; and the
// layer's own above.
WIREKIT_API int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
WIREKIT_API int getpeername(SOCKET s, SOCKADDR* name, int* namelen);
WIREKIT_API int getsockname(SOCKET s, SOCKADDR* name, int* namelen);

// Dotted IPv4 text to an address in network order; INADDR_NONE when the
// text is not one.
WIREKIT_API unsigned long inet_addr(const char* cp);
// Dotted text of an address, in a buffer of the calling thread's, valid
// until its next call.
WIREKIT_API char* inet_ntoa(IN_ADDR in);
// IPv4 look-up of a host name; the result lives in storage of the calling
// thread's until its next call. Null (last error set) when nothing is found.
WIREKIT_API HOSTENT* gethostbyname(const char* name);

// The names are in parentheses because the system's headers may define
// them as macros (glibc does when optimising), so this header may follow
// those. A file that includes both calls them as (wirekit::htons)(x), or
// plainly as htons(x), which then takes the system's macro.
WIREKIT_API std::uint16_t(htons)(std::uint16_t hostshort);
WIREKIT_API std::uint16_t(ntohs)(std::uint16_t netshort);
WIREKIT_API std::uint32_t(htonl)(std::uint32_t hostlong);
WIREKIT_API std::uint32_t(ntohl)(std::uint32_t netlong);

WIREKIT_API int WSAGetLastError();
WIREKIT_API void WSASetLastError(int iError);

// TLS on a plain handle (TlsSettings.h), given before connect or listen;
// null settings make it plain again. A blocking connect then runs the
// handshake within its connect time-out, checking the server's certificate
// against lpszPeerName (null or empty: the settings' peer name, or no name
// at all); a blocking accept runs the accepted connection's handshake
// within the settings' handshake time-out. send, recv and select then work
// on the plaintext. 0, or SOCKET_ERROR: WSAETLSFAILED when the settings'
// files cannot be used (GetLastTlsError says why), WSAEPROTONOSUPPORT in a
// build without TLS, WSAEISCONN once connected.
WIREKIT_API int SetSocketTls(SOCKET s, const TlsSettings* pSettings, const char* lpszPeerName);
// The reason of the calling thread's last TLS failure (the last socket
// error was WSAETLSFAILED then), in words; empty while none happened.
WIREKIT_API CString GetLastTlsError();

}  // namespace wirekit
