// The process-wide table behind SOCKET handles. Internal to the platform
// layer.
//
// A handle names one SocketEntry, which owns the descriptor. Handles are
// never reused, so a stale handle can never reach somebody else's socket.
// Every call holds a SocketRef for as long as it uses the descriptor;
// closesocket removes the entry from the table and marks it closed, which
// wakes every wait on it (through the entry's wake descriptor), and the
// descriptor itself is closed when the last reference goes. So no thread
// ever polls a descriptor number that has been closed and handed out again.
//
// Descriptors are always non-blocking underneath; the plain calls make
// their blocking behaviour with WaitSocket.
//
// Distinct objects: safe. Shared objects: safe; every member may be used
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit::detail {

class SocketAddress;

// Told about changes made to a socket through the plain calls (the event
// sockets learn this way that an application put their handle into
// listening with listen()). Called on the thread that made the change.
class SocketObserver {
 public:
  // False when the socket cannot be notified of connections (what it needs
  // for that could not be had): the listen() fails.
  virtual bool OnListening() = 0;

 protected:
  ~SocketObserver() = default;
};

class SocketEntry {
 public:
  // `inet6Family`: for an IPv6 socket, the family number its records carry
  // for IPv6 addresses (what its maker called AF_INET6); 0 for IPv4.
  explicit SocketEntry(int fd, int inet6Family = 0);
  SocketEntry(const SocketEntry&) = delete;
  SocketEntry& operator=(const SocketEntry&) = delete;
  ~SocketEntry();

  int Fd() const { return m_fd; }
  bool IsInet6() const { return m_inet6Family != 0; }
  int Inet6Family() const { return m_inet6Family; }

  // A descriptor that turns readable once the handle is closed, made on
  // first use and kept with the entry; -1 when none could be made.
  int WakeFd();
  bool Closed() const { return m_closed.load(std::memory_order_acquire); }
  void MarkClosed();

  // Set while an event socket owns the handle: the plain calls then fail
  // with WSAEWOULDBLOCK instead of waiting, as on an asynchronous socket.
  bool NonBlocking() const { return m_nonBlocking.load(std::memory_order_acquire); }
  void SetNonBlocking(bool on) { m_nonBlocking.store(on, std::memory_order_release); }

  // TCP_ACK_PROMPTLY: after a read that empties the kernel's queue, the
  // kernel is asked to acknowledge at once (see SocketNotifier::Fill).
  bool AckPromptly() const { return m_ackPromptly.load(std::memory_order_relaxed); }
  void SetAckPromptly(bool on) { m_ackPromptly.store(on, std::memory_order_relaxed); }

  // SO_CONNECT_TIMEOUT: the bound of a blocking connect, in milliseconds.
  DWORD ConnectTimeout() const { return m_connectTimeout.load(std::memory_order_relaxed); }
  void SetConnectTimeout(DWORD ms) { m_connectTimeout.store(ms, std::memory_order_relaxed); }

  void SetObserver(std::weak_ptr<SocketObserver> observer);
  std::shared_ptr<SocketObserver> Observer() const;

  // TLS. The settings are given before the socket connects or listens (a
  // listening socket gives them to the connections it accepts); the peer
  // name is what a client checks the server's certificate against when the
  // settings name none.
  void SetTls(std::shared_ptr<const TlsConfig> config);
  void SetTlsPeerName(std::string name);
  bool IsTls() const { return m_isTls.load(std::memory_order_acquire); }
  std::shared_ptr<const TlsConfig> Tls() const;
  // The session of a TLS connection: made (once) before the connection
  // exists, so that no byte of it ever goes out in plain text; null for a
  // plain socket and before then. False, with the last error and the
  // thread's TLS failure set, when it cannot be made.
  bool MakeChannel(TlsChannel::Role role, std::shared_ptr<const TlsConfig> config);
  TlsChannel* Channel() const { return m_channel.load(std::memory_order_acquire); }

 private:
  const int m_fd;
  const int m_inet6Family;
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_nonBlocking{false};
  std::atomic<bool> m_ackPromptly{false};
  std::atomic<DWORD> m_connectTimeout{INFINITE};
  mutable std::mutex m_mutex;  // guards m_wake, m_observer, m_tls, m_tlsPeerName and m_channelOwner
  int m_wake = -1;
  std::weak_ptr<SocketObserver> m_observer;
  std::atomic<bool> m_isTls{false};
  std::shared_ptr<const TlsConfig> m_tls;
  std::string m_tlsPeerName;
  std::unique_ptr<TlsChannel> m_channelOwner;
  std::atomic<TlsChannel*> m_channel{nullptr};
};

using SocketRef = std::shared_ptr<SocketEntry>;

// Takes ownership of `fd` and returns its new handle (INVALID_SOCKET, with
// the descriptor closed, when the table cannot grow). `inet6Family` as for
// SocketEntry.
SOCKET InsertSocket(int fd, int inet6Family = 0);
// The same for a connection that `listener` accepted: it has the
// listener's family, and a TLS listener's connection gets its server
// session first (INVALID_SOCKET, the descriptor closed, when that cannot be
// made).
SOCKET InsertAccepted(int fd, const SocketEntry& listener);

// The calling thread's last TLS failure: the error (also its last socket
// error) and the reason in words, which stays until the next failure.
void SetTlsFailure(int wsaError, const std::string& reason);
const std::string& LastTlsFailure();
// The entry of an open handle, or null.
SocketRef FindSocket(SOCKET s);
// Takes the entry out of the table; null for an unknown handle.
SocketRef RemoveSocket(SOCKET s);

// Sets the last error for a call that failed on `entry`: from errno, or
// WSAEINTR when the handle was closed meanwhile (the close shuts the
// descriptor down, so a call under way fails with whatever that causes).
void SetCallError(const SocketEntry& entry);

// Marks a blocking send on the calling thread for as long as it lasts. Its
// waits serve the messages sent to the thread, and a handler run so that
// sends on the same socket would put its bytes inside the unit under way:
// a blocking send that finds one of its socket already marked is refused
// (Nested: fail with WSAEINPROGRESS, sending nothing).
class BlockingSendScope {
 public:
  explicit BlockingSendScope(const SocketEntry& entry);
  BlockingSendScope(const BlockingSendScope&) = delete;
  BlockingSendScope& operator=(const BlockingSendScope&) = delete;
  ~BlockingSendScope();

  bool Nested() const { return m_nested; }

 private:
  const SocketEntry* m_entry;
  bool m_nested;
};

// What one round of sending without waiting came to.
enum class SendStep { kAll, kNoRoom, kFailed };
// Hands the system what it takes now of data[*sent, length), retrying
// EINTR; *sent advances by what went. kNoRoom: the send buffer is full;
// kFailed: the last error is set (SetCallError).
SendStep SendWithoutWaiting(const SocketEntry& entry, const char* data, int length, int systemFlags, int* sent);

// What one try at taking a waiting connection came to.
enum class AcceptStep { kTaken, kNoneWaiting, kFailed };
// Takes a waiting connection without waiting, retrying EINTR and passing
// over connections reset while they waited in the backlog. kTaken: *fd is
// the new (non-blocking) descriptor and *peer its address; kFailed: the
// last error is set (SetCallError).
AcceptStep AcceptWithoutWaiting(const SocketEntry& entry, int* fd, SocketAddress* peer);

// For a plain blocking call: waits until the descriptor shows one of
// `pollEvents` (true) or the handle is closed (false, last error
// WSAEINTR) or `limitMs` has passed (false, last error WSAETIMEDOUT;
// INFINITE: no limit). Deaf to the thread's quit request and posted
// messages, but serves the messages sent to the thread's windows.
bool WaitSocket(SocketEntry& entry, short pollEvents, DWORD limitMs = INFINITE);

// The end of a wait that may last `limitMs` from now (INFINITE: none), and
// what is left of it as a poll time-out: -1 for none, 0 once it has
// passed, and at most `capMs` when that is not negative (a wait that must
// look at something else now and then).
class WaitLimit {
 public:
  explicit WaitLimit(DWORD limitMs);
  int LeftMs(int capMs = -1) const;
  bool Passed() const { return !m_unbounded && LeftMs() == 0; }
  // What is left, as a limit of its own (INFINITE: none).
  DWORD Left() const;
  // One of `parts` equal shares of what is left (at least 1 ms), for the
  // next of that many attempts that must all fit: a connect to each of the
  // addresses a name resolves to.
  DWORD Share(std::size_t parts) const;

 private:
  bool m_unbounded;
  std::chrono::steady_clock::time_point m_end;
};

// Number of open handles in the table, for tests that prove that nothing
// was left open.
WIREKIT_API std::size_t OpenSocketCount();

}  // namespace wirekit::detail
