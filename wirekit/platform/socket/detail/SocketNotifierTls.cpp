// The TLS side of an event socket's notifier: the handshake driven from the
// owner's loop (or waited for by a blocking call), plaintext read into the
// read-ahead buffer, and sends through the session.
#include <poll.h>

#include <algorithm>
#include <string>

#include "wirekit/platform/kernel/detail/LastError.h"
#include "wirekit/platform/socket/detail/BlockingWait.h"
#include "wirekit/platform/socket/detail/SocketNotifier.h"
#include "wirekit/platform/socket/detail/TlsSocketCalls.h"

namespace wirekit::detail {

namespace {

int Fail(int wsaError) {
  WSASetLastError(wsaError);
  return SOCKET_ERROR;
}

// Room asked for when a read must go on past the cap, to empty what the
// session holds: a record's plaintext.
constexpr std::size_t kRecordRoom = 16 * 1024;

}  // namespace

void SocketNotifier::BeginHandshake(bool notice) {
  m_phase = Phase::kHandshaking;
  m_handshakeNotice = notice;
  const std::shared_ptr<const TlsConfig> config = m_entry->Tls();
  const DWORD limit = config ? config->Settings().dwHandshakeTimeout : INFINITE;
  // A blocking call bounds its own wait; in the loop a peer that never
  // finishes would otherwise hold the connection for good.
  if (notice && limit != INFINITE && OwnedByCallingThread()) {
    m_handshakeTimerPending = true;
    m_handshakeTimer = CallLater(static_cast<int>(std::min<DWORD>(limit, 0x7FFFFFFF)),
                                 &SocketNotifier::HandshakeTimedOut);
  }
  if (notice) {
    DriveHandshake();
  }
}

void SocketNotifier::DriveHandshake() {
  if (m_phase != Phase::kHandshaking) {
    return;
  }
  TlsChannel* tls = Tls();
  const TlsChannel::Want want = tls->Handshake();
  const TlsChannel::Flushed flushed = tls->Flush();
  if (want == TlsChannel::Want::kFailed || flushed == TlsChannel::Flushed::kFailed) {
    FailHandshake();
    return;
  }
  if (want == TlsChannel::Want::kNothing) {
    EndHandshake();
    return;
  }
  Settle();
}

void SocketNotifier::EndHandshake() {
  if (m_handshakeTimerPending) {
    m_queue->CancelTimer(m_handshakeTimer);
    m_handshakeTimerPending = false;
  }
  m_connectOwed = m_handshakeNotice && (m_events & FD_CONNECT) != 0;
  m_connectError = 0;
  m_phase = Phase::kConnected;
  // The peer's first bytes may have come with its last handshake flight,
  // and then the session holds them already: the descriptor will not
  // show them again.
  if (Reading() && Tls()->HasPending()) {
    Fill();
  }
  BecomeConnected();
}

void SocketNotifier::FailHandshake() {
  if (m_handshakeTimerPending) {
    m_queue->CancelTimer(m_handshakeTimer);
    m_handshakeTimerPending = false;
  }
  const int error = Tls()->ErrorCode() != 0 ? Tls()->ErrorCode() : WSAETLSFAILED;
  // Ends as a reset connection does: no byte, the read side over with the
  // error, the connect notice (where one is owed) with it too.
  m_phase = Phase::kConnected;
  m_readError = error;
  m_connectOwed = m_handshakeNotice && (m_events & FD_CONNECT) != 0;
  m_connectError = error;
  if (!m_handshakeNotice) {
    m_closeGiven = true;  // the blocking call that waited reports it itself
  }
  Settle();
}

void SocketNotifier::HandshakeTimedOut() {
  m_handshakeTimerPending = false;
  if (m_phase != Phase::kHandshaking) {
    return;
  }
  const DWORD limit = m_entry->Tls() ? m_entry->Tls()->Settings().dwHandshakeTimeout : 0;
  Tls()->Fail("TLS handshake failed: not done within " + std::to_string(limit) + " ms");
  FailHandshake();
}

bool SocketNotifier::AwaitHandshake(const WaitLimit& limit) {
  TlsChannel* tls = Tls();
  std::shared_ptr<SocketNotifier> self;
  bool failed = false;
  for (;;) {
    const TlsChannel::Want want = tls->Handshake();
    const TlsChannel::Flushed flushed = tls->Flush();
    if (want == TlsChannel::Want::kFailed || flushed == TlsChannel::Flushed::kFailed) {
      failed = true;
      break;
    }
    if (want == TlsChannel::Want::kNothing && flushed == TlsChannel::Flushed::kEmpty) {
      break;
    }
    const short events = static_cast<short>((want == TlsChannel::Want::kRead ? POLLIN : 0) |
                                            (flushed == TlsChannel::Flushed::kPending ? POLLOUT : 0));
    const WaitEnd end = BlockOnSocket(*KeptForWait(&self), events, LimitLeft(limit));
    if (end == WaitEnd::kTimedOut) {
      tls->Fail("TLS handshake failed: not done within the connect time-out");
      failed = true;
      break;
    }
    if (end != WaitEnd::kReady) {
      return false;  // closed or stopped: the last error says so
    }
  }
  FollowHandshake();
  if (failed) {
    SetChannelFailure(*tls);
    return false;
  }
  return true;
}

// The owner's state follows what a blocking call did with the session.
void SocketNotifier::FollowHandshake() { OnOwnerThread(&SocketNotifier::DriveHandshake); }

// Runs `step` on the owner thread: now when this is it, otherwise as work
// sent to its loop (dropped if the notifier has gone by then).
void SocketNotifier::OnOwnerThread(void (SocketNotifier::*step)()) {
  if (OwnedByCallingThread()) {
    (this->*step)();
    return;
  }
  std::weak_ptr<SocketNotifier> weak = weak_from_this();
  m_queue->Send(
      [weak, step] {
        if (auto self = weak.lock()) {
          (self.get()->*step)();
        }
      },
      nullptr);
}

// As Fill, through the session: as much plaintext as fits under the cap,
// and past it whatever the session still holds, since the descriptor would
// never show those bytes again.
void SocketNotifier::FillTls() {
  TlsChannel* tls = Tls();
  const std::size_t cap = Cap();
  bool gotSome = false;
  while (!Terminal()) {
    const bool underCap = m_buffer.Size() < cap;
    if (!underCap && !tls->HasPending()) {
      break;
    }
    iovec pieces[2];
    m_buffer.Prepare(underCap ? cap - m_buffer.Size() : kRecordRoom, pieces);
    const TlsChannel::ReadResult r = tls->Read(pieces[0].iov_base, pieces[0].iov_len, false);
    if (r.count > 0) {
      m_buffer.Commit(r.count);
      ++m_fills;
      m_newData = true;
      gotSome = true;
      continue;
    }
    if (r.end == TlsChannel::End::kClosed) {
      m_eof = true;
    } else if (r.end == TlsChannel::End::kFailed) {
      m_readError = tls->ErrorCode() != 0 ? tls->ErrorCode() : WSAETLSFAILED;
    }
    break;
  }
  if (gotSome && !Terminal()) {
    AcknowledgePromptly(*m_entry);
  }
  // What the session answered meanwhile (a key update) goes out now or
  // once there is room.
  tls->Flush();
  m_full = m_buffer.Size() >= cap;
}

int SocketNotifier::ReadDirectTls(void* buffer, std::size_t length) {
  TlsChannel* tls = Tls();
  const TlsChannel::ReadResult r = tls->Read(buffer, length, false);
  if (r.count > 0) {
    return static_cast<int>(r.count);
  }
  if (r.end == TlsChannel::End::kClosed) {
    m_eof = true;
  } else if (r.end == TlsChannel::End::kFailed) {
    m_readError = tls->ErrorCode() != 0 ? tls->ErrorCode() : WSAETLSFAILED;
  }
  return 0;
}

int SocketNotifier::SendTls(const char* bytes, int length, int flags, const WaitLimit& limit) {
  const bool blocking = m_blocking;
  TlsChannel* tls = Tls();
  if (tls == nullptr) {
    return Fail(WSAENOTCONN);  // no session yet: nothing may go out
  }
  // Held output stays plaintext in the session, sealed together with what
  // follows it, until the loop pushes it (PushHeldOutput seals and sends).
  const bool hold = (flags & MSG_PUSH_WHEN_IDLE) != 0 && HoldOutput();
  const BlockingSendScope scope(*m_entry);
  if (blocking && scope.Nested()) {
    return Fail(WSAEINPROGRESS);  // a handler served by this socket's own blocked send
  }
  std::shared_ptr<SocketNotifier> self;
  int sent = 0;
  for (;;) {
    const long n = tls->Write(bytes + sent, static_cast<std::size_t>(length - sent), hold);
    const TlsChannel::Flushed flushed = n < 0 ? TlsChannel::Flushed::kFailed : tls->Flush();
    if (n < 0 || flushed == TlsChannel::Flushed::kFailed) {
      SetChannelFailure(*tls);
      return !blocking && sent > 0 ? sent : SOCKET_ERROR;
    }
    sent += static_cast<int>(n);
    if (!blocking && flushed == TlsChannel::Flushed::kPending) {
      RequestFlush();
    }
    if (sent == length && (flushed == TlsChannel::Flushed::kEmpty || !blocking)) {
      return sent;
    }
    if (!blocking) {
      if (sent > 0) {
        return sent;
      }
      RequestWriteNotice();
      return Fail(WSAEWOULDBLOCK);
    }
    WaitEnd end = WaitEnd::kReady;
    if (n == 0 && !tls->HandshakeDone()) {
      // More than the handshake may hold back: this call waits for its end.
      end = AwaitHandshake(limit) ? WaitEnd::kReady : WaitEnd::kFailed;
    } else {
      end = BlockOnSocket(*KeptForWait(&self), POLLOUT, LimitLeft(limit));
    }
    if (end != WaitEnd::kReady) {
      if (sent > 0) {
        EndTornConnection();
      }
      return SOCKET_ERROR;
    }
  }
}

// The plaintext that sends held back is sealed and goes now; ciphertext
// the kernel has no room for waits for the loop's write watch.
void SocketNotifier::PushHeldTls() {
  TlsChannel* tls = Tls();
  tls->Write(nullptr, 0, false);
  if (tls->Flush() == TlsChannel::Flushed::kPending && m_phase == Phase::kConnected) {
    // Not at once: this may run inside the change of the watch itself.
    std::weak_ptr<SocketNotifier> weak = weak_from_this();
    m_queue->Send(
        [weak] {
          if (auto self = weak.lock()) {
            self->Settle();
          }
        },
        nullptr);
  }
}

void SocketNotifier::RequestFlush() {
  // Inside this socket's own notice the dispatch settles once it is done.
  if (!(OwnedByCallingThread() && m_dispatching)) {
    OnOwnerThread(&SocketNotifier::Settle);
  }
}

}  // namespace wirekit::detail
