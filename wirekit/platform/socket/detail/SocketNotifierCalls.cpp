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

// One read from the kernel into the buffer, as much as fits under the cap.
void SocketNotifier::Fill() {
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
      if (static_cast<std::size_t>(n) < room) {
        AcknowledgePromptly(*m_entry);  // less came than fitted: the queue is empty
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
  for (;;) {
    if (m_buffer.Size() < want && !Terminal()) {
      if (!peek && m_buffer.Empty() && want >= kDirectReadMin) {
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
    if (BlockOnSocket(*m_entry, POLLIN) != WaitEnd::kReady) {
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
  // One limit for the whole call: a peer that takes a byte now and then
  // does not make it start again.
  const WaitLimit limit(limitMs);
  if (length < 0 || (data == nullptr && length > 0)) {
    return Fail(WSAEFAULT);
  }
  if (m_entry->Closed()) {
    return Fail(WSAENOTSOCK);
  }
  const char* bytes = static_cast<const char*>(data);
  if (m_entry->IsTls()) {
    return SendTls(bytes, length, limit);
  }
  return SendPlain(bytes, length, flags, limit);
}

int SocketNotifier::SendPlain(const char* bytes, int length, int flags, const WaitLimit& limit) {
  const bool blocking = m_blocking;
  // MSG_OOB and MSG_DONTROUTE have the same values on both systems.
  const int systemFlags = (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL;
  const BlockingSendScope scope(*m_entry);
  if (blocking && scope.Nested()) {
    return Fail(WSAEINPROGRESS);  // a handler served by this socket's own blocked send
  }
  int sent = 0;
  for (;;) {
    switch (SendWithoutWaiting(*m_entry, bytes, length, systemFlags, &sent)) {
      case SendStep::kAll:
        return sent;
      case SendStep::kFailed:
        return !blocking && sent > 0 ? sent : SOCKET_ERROR;
      case SendStep::kNoRoom:
        if (!blocking) {
          if (sent > 0) {
            return sent;
          }
          RequestWriteNotice();
          return Fail(WSAEWOULDBLOCK);
        }
        if (BlockOnSocket(*m_entry, POLLOUT, LimitLeft(limit)) != WaitEnd::kReady) {
          if (sent > 0) {
            EndTornConnection();
          }
          return SOCKET_ERROR;
        }
        break;
    }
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

bool SocketNotifier::Connect(std::uint32_t address, std::uint16_t port, DWORD limitMs, const char* host) {
  const bool blocking = m_blocking;
  const WaitLimit limit(limitMs);
  if (m_phase != Phase::kOpen) {
    WSASetLastError(m_phase == Phase::kConnected    ? WSAEISCONN
                    : m_phase == Phase::kConnecting ? WSAEALREADY
                                                    : WSAEINVAL);
    return false;
  }
  if (m_entry->IsTls() && Tls() == nullptr) {
    // The session is made before the connection, with the name as given.
    m_entry->SetTlsPeerName(host != nullptr ? host : "");
    if (!m_entry->MakeChannel(TlsChannel::Role::kClient, m_entry->Tls())) {
      return false;
    }
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = port;
  in.sin_addr.s_addr = address;
  if (::connect(m_entry->Fd(), reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) {
    return ConnectionMade(blocking, limit);
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    SetSocketErrorFromErrno();
    return false;
  }
  if (!blocking) {
    m_phase = Phase::kConnecting;
    Settle();
    WSASetLastError(WSAEWOULDBLOCK);
    return false;
  }
  // A host that never answers would hold the call for the system's
  // minutes of handshake retries; the limit ends it first.
  if (BlockOnSocket(*m_entry, POLLOUT, LimitLeft(limit)) != WaitEnd::kReady) {
    return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(m_entry->Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  if (error != 0) {
    WSASetLastError(WsaErrorFromErrno(error));
    return false;
  }
  return ConnectionMade(blocking, limit);
}

// The connection exists; a TLS one is made only by its handshake, which a
// blocking connect waits for within what is left of its limit.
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
  for (;;) {
    sockaddr_in peer{};
    int fd = -1;
    const AcceptStep step = AcceptWithoutWaiting(*m_entry, &fd, &peer);
    if (step == AcceptStep::kTaken) {
      if (address != nullptr) {
        std::memcpy(address, &peer, sizeof(SOCKADDR_IN));
        *addressLength = sizeof(SOCKADDR_IN);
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
    if (BlockOnSocket(*m_entry, POLLIN) != WaitEnd::kReady) {
      return INVALID_SOCKET;
    }
  }
}

}  // namespace wirekit::detail
