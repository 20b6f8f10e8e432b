// The calls of an event socket: Receive from the read-ahead buffer, Send,
// Connect and Accept. Each fails with WSAEWOULDBLOCK (CAsyncSocket) or
// waits (CSocket) in a wait that runs no handler but the messages sent to
// the thread's windows, and ends when the thread's worker is stopped
// (Abort) or the handle is closed. A quit request is for the application's
// loop and does not end it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wirekit/platform/kernel/detail/LastError.h"
#include "wirekit/platform/socket/detail/BlockingWait.h"
#include "wirekit/platform/socket/detail/SocketNotifier.h"

namespace wirekit::detail {

namespace {

// A receive this large with nothing buffered reads straight into the
// caller's buffer: a copy through the buffer would buy nothing.
constexpr std::size_t kDirectReadMin = 16 * 1024;

int Fail(int wsaError) {
  WSASetLastError(wsaError);
  return SOCKET_ERROR;
}

}  // namespace

// Called after a read that emptied the kernel's receive queue, for a socket
// set to TCP_ACK_PROMPTLY. A reader that drains everything at once (the
// read-ahead does) leaves the kernel nothing to answer until its
// delayed-acknowledgement timer runs out, and a sender with Nagle's
// algorithm holds its next small segment until that acknowledgement comes:
// a one-way stream of 1-16 KiB records ran 2-5 times slower than with a
// reader that takes one record per call. Quick acknowledgements keep the
// sender going. The kernel's quick mode is not lasting, hence once a read.
// Not for every socket: in a request/response exchange the answer carries
// the acknowledgement, and a separate one would only cost a packet.
void AcknowledgePromptly(const SocketEntry& entry) {
  if (entry.AckPromptly()) {
    const int on = 1;
    ::setsockopt(entry.Fd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
}

// A blocking call's wait serves the messages sent to this thread, and a
// handler among them may close the socket or destroy its object: `*self`
// keeps this notifier, and the entry that the wait looks at, until the
// call returns. The entry, for the wait.
SocketEntry* SocketNotifier::KeptForWait(std::shared_ptr<SocketNotifier>* self) {
  if (!*self) {
    *self = shared_from_this();
  }
  return m_entry.get();
}

// One read from the kernel: into the lent target while it has room, else
// into the buffer, as much as fits under the cap.
void SocketNotifier::Fill() {
  if (FillTarget()) {
    return;
  }
  if (Tls() != nullptr) {
    FillTls();
    return;
  }
  const std::size_t cap = Cap();
  if (Terminal() || m_buffer.Size() >= cap) {
    return;
  }
  iovec pieces[2];
  const int count = m_buffer.Prepare(cap - m_buffer.Size(), pieces);
  const std::size_t room = pieces[0].iov_len + (count > 1 ? pieces[1].iov_len : 0);
  for (;;) {
    const ssize_t n = ::readv(m_entry->Fd(), pieces, count);
    if (n > 0) {
      m_drained = static_cast<std::size_t>(n) < room;  // less came than fitted: the queue is empty
      if (m_drained) {
        AcknowledgePromptly(*m_entry);
      }
      m_buffer.Commit(static_cast<std::size_t>(n));
      ++m_fills;
      m_newData = true;
      // Full: reading stops until the reader has taken half of it, so a
      // reader that takes small units does not toggle the watch each time.
      m_full = m_buffer.Size() >= cap;
      return;
    }
    if (n == 0) {
      m_eof = true;
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      m_readError = WsaErrorFromErrno(errno);
    }
    m_drained = true;
    return;
  }
}

int SocketNotifier::ReadDirect(void* buffer, std::size_t length) {
  if (Tls() != nullptr) {
    return ReadDirectTls(buffer, length);
  }
  for (;;) {
    const ssize_t n = ::recv(m_entry->Fd(), buffer, length, MSG_DONTWAIT);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < length) {
        AcknowledgePromptly(*m_entry);
      }
      return static_cast<int>(n);
    }
    if (n == 0) {
      m_eof = true;
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      m_readError = WsaErrorFromErrno(errno);
    }
    return 0;
  }
}

// Everything but the inline case of Receive.
[[gnu::noinline]] int SocketNotifier::ReceiveSlow(void* buffer, int length, int flags) {
  const bool blocking = m_blocking;
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return Fail(WSAEFAULT);
  }
  if (m_phase == Phase::kHandshaking) {
    // No byte before the handshake has ended; a blocking receive waits
    // for that end as its connect would have.
    if (!blocking) {
      return Fail(WSAEWOULDBLOCK);
    }
    const DWORD limit = m_entry->Tls() ? m_entry->Tls()->Settings().dwHandshakeTimeout : INFINITE;
    if (!AwaitHandshake(WaitLimit(limit)) && m_phase != Phase::kConnected) {
      return SOCKET_ERROR;
    }
  }
  if (m_phase != Phase::kConnected) {
    return Fail(m_phase == Phase::kClosed ? WSAENOTSOCK : WSAENOTCONN);
  }
  if (length == 0) {
    return 0;
  }
  const bool peek = (flags & MSG_PEEK) != 0;
  const auto want = static_cast<std::size_t>(length);
  if (peek) {
    m_maxPeek = std::max(m_maxPeek, want);
  }
  if (m_buffer.Size() < want) {
    m_full = false;  // the reader wants more than is here: read on
  }
  // Inside this socket's notice pass, a read right after one that emptied
  // the kernel's queue finds nothing, or a few bytes that came since;
  // those are noticed by the loop anyway. A reader that peeks a window
  // larger than its units would otherwise read once per unit at the end
  // of every batch, and the prompt acknowledgements of those small reads
  // make the sender's segments small too.
  const bool served = m_dispatching && m_drained && !m_buffer.Empty();
  std::shared_ptr<SocketNotifier> self;
  for (;;) {
    if (m_buffer.Size() < want && !Terminal() && !served) {
      if (!peek && m_buffer.Empty() && want >= kDirectReadMin && !TargetOpen()) {
        const int n = ReadDirect(buffer, want);
        if (n > 0) {
          m_consumed = true;
          Settle();
          return n;
        }
      } else {
        Fill();
      }
    }
    if (!m_buffer.Empty()) {
      break;
    }
    if (Terminal()) {
      if (m_entry->Closed()) {
        return Fail(WSAEINTR);  // the end came from a close on another thread, not from the peer
      }
      Settle();
      return m_readError != 0 ? Fail(m_readError) : 0;
    }
    if (!blocking) {
      Settle();
      return Fail(WSAEWOULDBLOCK);
    }
    if (BlockOnSocket(*KeptForWait(&self), POLLIN) != WaitEnd::kReady) {
      return SOCKET_ERROR;
    }
  }
  const std::size_t n = m_buffer.CopyOut(buffer, want);
  if (!peek) {
    m_buffer.Consume(n);
    m_consumed = true;
    if (m_full && m_buffer.Size() <= Cap() / 2) {
      m_full = false;
    }
  }
  // Inside this socket's own notice the dispatch settles once it is done.
  if (!m_dispatching) {
    Settle();
  }
  return static_cast<int>(n);
}

int SocketNotifier::Send(const void* data, int length, int flags, DWORD limitMs) {
  if (length < 0 || (data == nullptr && length > 0)) {
    return Fail(WSAEFAULT);
  }
  if (m_entry->Closed()) {
    return Fail(WSAENOTSOCK);
  }
  const char* bytes = static_cast<const char*>(data);
  if (m_entry->IsTls()) {
    return SendTls(bytes, length, flags, WaitLimit(limitMs));
  }
  return SendPlain(bytes, length, flags, limitMs);
}

int SocketNotifier::SendPlain(const char* bytes, int length, int flags, DWORD limitMs) {
  // MSG_OOB and MSG_DONTROUTE have the same values on both systems.
  int systemFlags = (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL;
  if ((flags & MSG_PUSH_WHEN_IDLE) != 0 && HoldOutput()) {
    systemFlags |= MSG_MORE;
  }
  const BlockingSendScope scope(*m_entry);
  if (m_blocking && scope.Nested()) {
    return Fail(WSAEINPROGRESS);  // a handler served by this socket's own blocked send
  }
  int sent = 0;
  switch (SendWithoutWaiting(*m_entry, bytes, length, systemFlags, &sent)) {
    case SendStep::kAll:
      return sent;
    case SendStep::kFailed:
      return !m_blocking && sent > 0 ? sent : SOCKET_ERROR;
    case SendStep::kNoRoom:
      break;
  }
  if (!m_blocking) {
    if (sent > 0) {
      return sent;
    }
    RequestWriteNotice();
    return Fail(WSAEWOULDBLOCK);
  }
  return SendWaiting(bytes, length, systemFlags, sent, limitMs);
}

// A blocking send that found no room: waits for room and sends on, until
// everything went, the socket failed or closed, or `limitMs` has passed
// since the first wait (one limit for the whole call: a peer that takes a
// byte now and then does not make it start again).
int SocketNotifier::SendWaiting(const char* bytes, int length, int systemFlags, int sent, DWORD limitMs) {
  std::shared_ptr<SocketNotifier> self;
  const WaitLimit limit(limitMs);
  for (;;) {
    if (BlockOnSocket(*KeptForWait(&self), POLLOUT, LimitLeft(limit)) != WaitEnd::kReady) {
      if (sent > 0) {
        EndTornConnection();
      }
      return SOCKET_ERROR;
    }
    switch (SendWithoutWaiting(*m_entry, bytes, length, systemFlags, &sent)) {
      case SendStep::kAll:
        return sent;
      case SendStep::kFailed:
        return SOCKET_ERROR;
      case SendStep::kNoRoom:
        break;
    }
  }
}

// Whether a send may hold its bytes back (MSG_MORE) for the owner's loop
// to push: only on the owner thread, inside a handler of its loop, for a
// connection the loop watches (the loop finds the notifier by its token).
bool SocketNotifier::HoldOutput() {
  if (!OwnedByCallingThread() || m_token == 0 || m_phase != Phase::kConnected || !m_queue->MayHoldOutput()) {
    return false;
  }
  if (!m_outputHeld) {
    m_outputHeld = true;
    m_queue->HoldOutput(m_token);
  }
  return true;
}

// What MSG_MORE held back goes when Nagle's algorithm is switched off: the
// kernel then sends every queued byte at once. Putting the socket's own
// setting back leaves its later sends as they were. A cork would not do:
// undone under Nagle's algorithm, it leaves the last small segment waiting
// for the acknowledgement of an earlier one, which the peer may delay.
void SocketNotifier::PushHeldOutput() {
  if (!m_outputHeld) {
    return;
  }
  m_outputHeld = false;
  if (m_entry->Closed()) {
    return;
  }
  if (Tls() != nullptr) {
    PushHeldTls();
  }
  const int fd = m_entry->Fd();
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) != 0) {
    noDelay = 1;  // nothing to put back
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (noDelay == 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  }
}

// A blocking send that ended part-way has left a torn unit on the wire.
// Nothing may follow it: the connection is shut down both ways, so the peer
// reads the end right after the torn bytes, and every later send fails.
void SocketNotifier::EndTornConnection() {
  if (!m_entry->Closed()) {
    ::shutdown(m_entry->Fd(), SHUT_RDWR);
  }
}

void SocketNotifier::EndAttempt() {
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  ::connect(m_entry->Fd(), &none, sizeof none);
}

SocketNotifier::ConnectStep SocketNotifier::StartNextTarget() {
  SocketAddress target = m_targets[m_nextTarget++];
  if (m_entry->IsInet6()) {
    target = target.MappedToV6();
  } else if (target.Family() == AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);  // an IPv4 socket (no IPv6 here, or bound to IPv4)
    return ConnectStep::kFailed;
  }
  if (::connect(m_entry->Fd(), target.Get(), target.Length()) == 0) {
    return ConnectStep::kConnected;
  }
  // EINTR leaves the connection being made in the background, like
  // EINPROGRESS.
  if (errno == EINPROGRESS || errno == EINTR) {
    return ConnectStep::kInProgress;
  }
  SetSocketErrorFromErrno();
  EndAttempt();
  return ConnectStep::kFailed;
}

bool SocketNotifier::Connect(std::vector<SocketAddress> targets, DWORD limitMs, const char* host) {
  const bool blocking = m_blocking;
  if (m_phase != Phase::kOpen) {
    WSASetLastError(m_phase == Phase::kConnected    ? WSAEISCONN
                    : m_phase == Phase::kConnecting ? WSAEALREADY
                                                    : WSAEINVAL);
    return false;
  }
  if (targets.empty()) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  if (m_entry->IsTls() && Tls() == nullptr) {
    // The session is made before the connection, with the name as given
    // (not the address that answers): it is what the server's certificate
    // must carry.
    m_entry->SetTlsPeerName(host != nullptr ? host : "");
    if (!m_entry->MakeChannel(TlsChannel::Role::kClient, m_entry->Tls())) {
      return false;
    }
  }
  m_targets = std::move(targets);
  m_nextTarget = 0;
  // One limit for every address: a host that never answers on its first
  // address would otherwise hold the call for the system's minutes of
  // handshake retries, and leave the others untried.
  const WaitLimit limit(limitMs);
  int error = WSAEINVAL;
  std::shared_ptr<SocketNotifier> self;
  while (m_nextTarget < m_targets.size() && !limit.Passed()) {
    const std::size_t left = m_targets.size() - m_nextTarget;
    const ConnectStep step = StartNextTarget();
    if (step == ConnectStep::kConnected) {
      m_targets.clear();
      return ConnectionMade(blocking, limit);
    }
    if (step == ConnectStep::kFailed) {
      error = WSAGetLastError();  // refused, unreachable: the next one at once
      continue;
    }
    if (!blocking) {
      m_phase = Phase::kConnecting;
      Settle();
      WSASetLastError(WSAEWOULDBLOCK);
      return false;
    }
    const WaitEnd end = BlockOnSocket(*KeptForWait(&self), POLLOUT, limit.Share(left));
    if (end == WaitEnd::kTimedOut) {
      error = WSAETIMEDOUT;
    } else if (end != WaitEnd::kReady) {
      m_targets.clear();
      return false;  // closed, or the worker is being stopped
    } else {
      int soError = 0;
      socklen_t length = sizeof soError;
      if (::getsockopt(m_entry->Fd(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
        soError = errno;
      }
      if (soError == 0) {
        m_targets.clear();
        return ConnectionMade(blocking, limit);
      }
      error = WsaErrorFromErrno(soError);
    }
    EndAttempt();
  }
  if (m_nextTarget < m_targets.size()) {
    error = WSAETIMEDOUT;  // the limit ran out before every address was tried
  }
  m_targets.clear();
  WSASetLastError(error);
  return false;
}

// The connection exists; a TLS one is made only by its handshake over the
// address that answered, which a blocking connect waits for within what is
// left of its limit (the share of the addresses not tried is not kept
// back: a failed handshake does not move on to them).
bool SocketNotifier::ConnectionMade(bool blocking, const WaitLimit& limit) {
  if (Tls() == nullptr) {
    BecomeConnected();
    return true;
  }
  if (!blocking) {
    BeginHandshake(true);
    WSASetLastError(WSAEWOULDBLOCK);
    return false;
  }
  BeginHandshake(false);
  return AwaitHandshake(limit);
}

SOCKET SocketNotifier::Accept(SOCKADDR* address, int* addressLength) {
  const bool blocking = m_blocking;
  if (m_phase != Phase::kListening) {
    WSASetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  if (address != nullptr && (addressLength == nullptr || *addressLength < static_cast<int>(sizeof(SOCKADDR_IN)))) {
    WSASetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  std::shared_ptr<SocketNotifier> self;
  for (;;) {
    SocketAddress peer;
    int fd = -1;
    const AcceptStep step = AcceptWithoutWaiting(*m_entry, &fd, &peer);
    if (step == AcceptStep::kTaken) {
      // Taken even when the peer's address does not fit the caller's
      // buffer (which then says so by its family of 0).
      const int before = WSAGetLastError();
      if (!WriteRecord(peer, m_entry->Inet6Family(), address, addressLength, true)) {
        WSASetLastError(before);
      }
      NoteAccepted();
      return InsertAccepted(fd, *m_entry);
    }
    if (step == AcceptStep::kFailed) {
      const int error = WSAGetLastError();
      if (error == WSAEMFILE || error == WSAENOBUFS) {
        RetryAcceptLater();
      }
      return INVALID_SOCKET;
    }
    if (!blocking) {
      WSASetLastError(WSAEWOULDBLOCK);
      return INVALID_SOCKET;
    }
    if (BlockOnSocket(*KeptForWait(&self), POLLIN) != WaitEnd::kReady) {
      return INVALID_SOCKET;
    }
  }
}

}  // namespace wirekit::detail
