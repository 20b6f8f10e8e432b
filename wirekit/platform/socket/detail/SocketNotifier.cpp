#include "wirekit/platform/socket/detail/SocketNotifier.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "wirekit/platform/kernel/detail/LastError.h"
#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit::detail {

namespace {

// Notices given in one pass of the loop before the rest of the thread's
// work gets its turn: as many as fit in the time budget (looked at every
// few notices, since reading the clock costs as much as a small notice),
// up to a count, and none after a message has been posted to the thread.
constexpr int kMaxNoticesPerPass = 1024;
constexpr int kNoticesPerClockCheck = 32;
constexpr auto kPassBudget = std::chrono::microseconds(500);

}  // namespace

std::shared_ptr<SocketNotifier> SocketNotifier::Make(CAsyncSocket* socket, bool blocking, SOCKET handle,
                                                     SocketRef entry, long events, Phase phase) {
  std::shared_ptr<SocketNotifier> notifier(new SocketNotifier(socket, blocking, handle, std::move(entry), events));
  notifier->m_entry->SetNonBlocking(true);
  notifier->m_entry->SetObserver(notifier);
  if (phase == Phase::kConnected && notifier->Tls() != nullptr) {
    notifier->BeginHandshake(true);  // an accepted TLS connection
  } else if (phase == Phase::kConnected) {
    notifier->BecomeConnected();
  } else if (phase == Phase::kListening) {
    if (const int edge = notifier->MakeEdge(); edge >= 0) {
      notifier->BecomeListening(edge);
    }
  }
  return notifier;
}

SocketNotifier::SocketNotifier(CAsyncSocket* socket, bool blocking, SOCKET handle, SocketRef entry, long events)
    : m_blocking(blocking),
      m_handle(handle),
      m_entry(std::move(entry)),
      m_queue(ThreadQueue::Current().shared_from_this()),
      m_socket(socket),
      m_events(events) {}

SocketNotifier::~SocketNotifier() {
  // Normally Release has run on the owner thread; when the owner ended
  // first, its loop is gone and only the descriptors are left to free.
  if (m_token != 0 && OwnedByCallingThread()) {
    m_queue->Unwatch(m_token);
  }
  if (m_edge >= 0) {
    ::close(m_edge);
  }
}

bool SocketNotifier::OwnedByCallingThread() const { return ThreadQueue::CurrentIfAny() == m_queue.get(); }

bool SocketNotifier::Reading() const {
  return m_phase == Phase::kConnected && !Terminal() && !m_full && m_buffer.Size() < Cap() &&
         (m_events & (FD_READ | FD_CLOSE)) != 0;
}

bool SocketNotifier::ReadOwed() const {
  return (m_events & FD_READ) != 0 && (!m_buffer.Empty() || m_targetNew) && (m_newData || m_consumed);
}

bool SocketNotifier::CloseOwed() const {
  return (m_events & FD_CLOSE) != 0 && !m_closeGiven && Terminal() && !ReadOwed();
}

bool SocketNotifier::NoticeOwed() const {
  if (m_socket.load(std::memory_order_acquire) == nullptr) {
    return false;
  }
  return m_connectOwed || m_acceptOwed || m_sendOwed || ReadOwed() || CloseOwed();
}

std::uint32_t SocketNotifier::DesiredInterest() const {
  switch (m_phase) {
    case Phase::kListening:
      return (m_events & FD_ACCEPT) != 0 ? std::uint32_t{kIoRead} : 0u;
    case Phase::kConnecting:
      return kIoWrite;
    case Phase::kHandshaking:
      return kIoRead | (Tls()->Queued() ? std::uint32_t{kIoWrite} : 0u);
    case Phase::kConnected: {
      // Ciphertext that waits for room is pushed on as soon as there is.
      const bool push = m_wantWrite || (Tls() != nullptr && !Terminal() && Tls()->Queued());
      return (Reading() ? std::uint32_t{kIoRead} : 0u) | (push ? std::uint32_t{kIoWrite} : 0u);
    }
    default:
      return 0;
  }
}

// Brings the watch in line with the state and asks for a later pass when
// a notice is owed; run after everything that changes the state.
void SocketNotifier::Settle() {
  if (m_phase == Phase::kClosed) {
    return;
  }
  ApplyInterest(DesiredInterest());
  // Plaintext held inside a TLS session is not seen by the watch: a
  // repeat reads it.
  const bool held = m_phase == Phase::kConnected && Tls() != nullptr && Reading() && Tls()->HasPending();
  if (!m_dispatching && !m_repeatPending && (NoticeOwed() || held)) {
    RequestRepeat();
  }
  ReleaseBufferWhenIdle();
}

// A healthy connection that only pauses its reading (full buffer) stays
// registered for nothing, so that its repeats stay cheap (Schedule).
bool SocketNotifier::KeepIdleWatch() const { return m_phase == Phase::kConnected && !Terminal() && !m_trouble; }

void SocketNotifier::ApplyInterest(std::uint32_t interest) {
  if (interest == m_interest && (interest != 0 || m_token == 0 || KeepIdleWatch())) {
    return;
  }
  if (interest == 0 && KeepIdleWatch()) {
    m_queue->Rearm(m_token, 0);
    m_interest = 0;
    return;
  }
  if (interest == 0) {
    // Otherwise unwatched rather than watched for nothing: a descriptor in
    // epoll reports hang-up and errors whatever it was asked for, and after
    // a reset it would do so on every pass.
    PushHeldOutput();  // the loop finds held output by the token
    m_queue->Unwatch(m_token);
    m_token = 0;
    m_interest = 0;
    if (m_repeatOnToken) {
      m_repeatPending = false;  // that repeat went with the token
    }
    return;
  }
  if (m_token == 0) {
    const int fd = m_phase == Phase::kListening ? m_edge : m_entry->Fd();
    m_token = m_queue->Watch(fd, this, interest);
    if (m_token == 0) {
      return;  // epoll refused it; the socket stays quiet
    }
  } else {
    m_queue->Rearm(m_token, interest);
  }
  m_interest = interest;
}

void SocketNotifier::RequestRepeat() {
  m_repeatPending = true;
  if (m_token != 0) {
    m_repeatOnToken = true;
    m_queue->Schedule(m_token);
    return;
  }
  // Not watched (the read side has ended, or the buffer is full): the
  // repeat comes as sent work instead.
  m_repeatOnToken = false;
  std::weak_ptr<SocketNotifier> weak = weak_from_this();
  m_queue->Send(
      [weak] {
        if (auto self = weak.lock()) {
          self->OnIoEvent(kIoRepeat);
        }
      },
      nullptr);
}

void SocketNotifier::RequestWriteNotice() {
  if (OwnedByCallingThread()) {
    m_wantWrite = (m_events & FD_WRITE) != 0;
    Settle();
    return;
  }
  std::weak_ptr<SocketNotifier> weak = weak_from_this();
  m_queue->Send(
      [weak] {
        if (auto self = weak.lock()) {
          self->m_wantWrite = (self->m_events & FD_WRITE) != 0;
          self->Settle();
        }
      },
      nullptr);
}

void SocketNotifier::Detach() {
  m_socket.store(nullptr, std::memory_order_release);
  m_entry->SetObserver({});
  if (OwnedByCallingThread()) {
    Release();
    return;
  }
  // The watch belongs to the owner's loop: it ends there. Until then the
  // descriptor stays open (this notifier holds the entry), so the loop
  // never watches a number that was closed and given out again.
  auto self = shared_from_this();
  m_queue->Send([self] { self->Release(); }, [self] {});
}

void SocketNotifier::Release() {
  if (m_phase == Phase::kClosed) {
    return;
  }
  PushHeldOutput();
  m_phase = Phase::kClosed;  // first: a closed notifier keeps no idle watch
  ApplyInterest(0);
  // Timers of a socket that goes would only wait their time to find it gone.
  if (m_acceptRetryPending) {
    m_queue->CancelTimer(m_acceptRetry);
    m_acceptRetryPending = false;
  }
  if (m_idleReleasePending) {
    m_queue->CancelTimer(m_idleRelease);
    m_idleReleasePending = false;
  }
  if (m_handshakeTimerPending) {
    m_queue->CancelTimer(m_handshakeTimer);
    m_handshakeTimerPending = false;
  }
  if (m_edge >= 0) {
    ::close(m_edge);
    m_edge = -1;
  }
  m_buffer.Release();
}

void SocketNotifier::FinishConnect() {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(m_entry->Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  int wsaError = error == 0 ? 0 : WsaErrorFromErrno(error);
  if (wsaError != 0) {
    EndAttempt();  // so that it may connect again: to the next address now, or later
  }
  // The name had further addresses: on to the next, and OnConnect only
  // once one answers or none is left.
  while (wsaError != 0 && m_nextTarget < m_targets.size()) {
    const ConnectStep step = StartNextTarget();
    if (step == ConnectStep::kInProgress) {
      Settle();
      return;
    }
    wsaError = step == ConnectStep::kConnected ? 0 : WSAGetLastError();
  }
  m_targets.clear();
  if (wsaError == 0 && Tls() != nullptr) {
    BeginHandshake(true);  // over the address that answered; the connect notice waits for its end
    return;
  }
  m_connectOwed = (m_events & FD_CONNECT) != 0;
  m_connectError = wsaError;
  if (wsaError == 0) {
    BecomeConnected();
  } else {
    m_phase = Phase::kOpen;  // as after a refused blocking connect: may be tried again
    Settle();
  }
}

void SocketNotifier::BecomeConnected() {
  m_phase = Phase::kConnected;
  m_sendOwed = (m_events & FD_WRITE) != 0;
  Settle();
}

// The edge epoll is made on the thread that put the socket into listening,
// so that a shortage of descriptors fails that listen() instead of leaving
// a listener that is never notified.
bool SocketNotifier::OnListening() {
  const int edge = MakeEdge();
  if (edge < 0) {
    return false;
  }
  if (OwnedByCallingThread()) {
    if (!m_queue->Ready()) {
      ::close(edge);
      errno = EMFILE;  // the loop that would watch it has no descriptors of its own
      return false;
    }
    BecomeListening(edge);
    return true;
  }
  std::weak_ptr<SocketNotifier> weak = weak_from_this();
  const bool queued = m_queue->Send(
      [weak, edge] {
        if (auto self = weak.lock()) {
          self->BecomeListening(edge);
        } else {
          ::close(edge);
        }
      },
      [edge] { ::close(edge); });
  if (!queued) {
    ::close(edge);  // the owner has ended: nobody to notify anyway
  }
  return true;
}

// Level-triggered readiness of a listening socket lasts as long as a
// connection waits, which would repeat OnAccept on every pass. An epoll of
// its own holding the socket edge-triggered becomes readable once per
// arriving connection; the loop watches that epoll instead. -1 (errno set)
// when it cannot be made.
int SocketNotifier::MakeEdge() const {
  const int edge = ::epoll_create1(EPOLL_CLOEXEC);
  if (edge < 0) {
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  if (::epoll_ctl(edge, EPOLL_CTL_ADD, m_entry->Fd(), &ev) != 0) {
    const int error = errno;
    ::close(edge);
    errno = error;
    return -1;
  }
  return edge;
}

void SocketNotifier::BecomeListening(int edge) {
  if (m_phase != Phase::kOpen) {
    ::close(edge);
    return;
  }
  m_edge = edge;
  m_phase = Phase::kListening;
  Settle();
}

void SocketNotifier::DrainEdge() {
  epoll_event ev[4];
  while (::epoll_wait(m_edge, ev, 4, 0) == 4) {
  }
}

bool SocketNotifier::ConnectionWaiting() const {
  pollfd p{m_entry->Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void SocketNotifier::NoteAccepted() {
  DrainEdge();
  m_acceptRetryMs = kAcceptRetryFirstMs;
  m_acceptOwed = (m_events & FD_ACCEPT) != 0 && ConnectionWaiting();
  Settle();
}

ThreadQueue::TimerKey SocketNotifier::CallLater(int delayMs, void (SocketNotifier::*step)()) {
  std::weak_ptr<SocketNotifier> weak = weak_from_this();
  return m_queue->RunAfter(delayMs, [weak, step] {
    if (auto self = weak.lock()) {
      (self.get()->*step)();
    }
  });
}

// An accept failed for lack of descriptors: the connection stays queued,
// and with the backlog full no newcomer may ever arrive to bring another
// notice. So the notice is given again later, when descriptors may be free;
// while accepts keep failing the pause doubles, so that waiting costs
// next to nothing.
void SocketNotifier::RetryAcceptLater() {
  if (m_acceptRetryPending || m_phase != Phase::kListening || !OwnedByCallingThread()) {
    return;
  }
  m_acceptRetryPending = true;
  const int delay = m_acceptRetryMs;
  m_acceptRetryMs = std::min(m_acceptRetryMs * 2, kAcceptRetryMostMs);
  m_acceptRetry = CallLater(delay, &SocketNotifier::RetryAccept);
}

void SocketNotifier::RetryAccept() {
  m_acceptRetryPending = false;
  if (m_phase != Phase::kListening || m_socket.load(std::memory_order_acquire) == nullptr) {
    return;
  }
  m_acceptOwed = m_acceptOwed || ((m_events & FD_ACCEPT) != 0 && ConnectionWaiting());
  Settle();
}

// A connection that had a burst and went quiet would keep its read-ahead
// storage (64 KiB or more) for as long as it lives; after a while without
// a byte it is given back, and made again by the next read.
void SocketNotifier::ReleaseBufferWhenIdle() {
  if (m_idleReleasePending || m_phase != Phase::kConnected || !m_buffer.Empty() || !m_buffer.HoldsStorage() ||
      !OwnedByCallingThread()) {
    return;
  }
  m_idleReleasePending = true;
  m_fillsAtIdle = m_fills;
  m_idleRelease = CallLater(kIdleBufferMs, &SocketNotifier::ReleaseIdleBuffer);
}

void SocketNotifier::ReleaseIdleBuffer() {
  m_idleReleasePending = false;
  if (m_phase != Phase::kConnected) {
    return;
  }
  if (m_buffer.Empty() && m_fills == m_fillsAtIdle) {
    m_buffer.Release();
    return;
  }
  ReleaseBufferWhenIdle();  // in use meanwhile: look again later
}

void SocketNotifier::SelectEvents(long events) {
  m_events = events;
  if (m_phase == Phase::kListening && (events & FD_ACCEPT) != 0) {
    m_acceptOwed = ConnectionWaiting();
  }
  Settle();
}

void SocketNotifier::OnIoEvent(std::uint32_t events) {
  // A handler may destroy the socket object, and with it the last other
  // reference to this notifier.
  const std::shared_ptr<SocketNotifier> self = shared_from_this();
  if ((events & kIoRepeat) != 0) {
    m_repeatPending = false;
  }
  if (m_socket.load(std::memory_order_acquire) == nullptr) {
    Release();  // closed from another thread; its release may still be on the way
    return;
  }
  m_drained = false;  // new readiness may have come with this call
  const bool trouble = (events & (kIoHangup | kIoError)) != 0;
  switch (m_phase) {
    case Phase::kListening:
      if ((events & kIoRead) != 0) {
        DrainEdge();
        m_acceptOwed = m_acceptOwed || ConnectionWaiting();
      }
      break;
    case Phase::kConnecting:
      if ((events & kIoWrite) != 0 || trouble) {
        FinishConnect();
      }
      break;
    case Phase::kHandshaking:
      if ((events & (kIoRead | kIoWrite)) != 0 || trouble) {
        DriveHandshake();
      }
      break;
    case Phase::kConnected: {
      TlsChannel* tls = Tls();
      // A TLS session may hold plaintext that the descriptor no longer
      // shows (read ahead with the bytes before it).
      const bool held = tls != nullptr && (events & kIoRepeat) != 0 && tls->HasPending();
      if (((events & kIoRead) != 0 || trouble || held) && Reading()) {
        Fill();
      } else if (trouble && (m_interest & kIoRead) == 0) {
        m_trouble = true;  // reported while not reading: unwatch until reading resumes
      }
      const bool pushed = tls == nullptr || (events & kIoWrite) == 0 || !tls->Queued() ||
                          tls->Flush() != TlsChannel::Flushed::kPending;
      if (tls != nullptr && tls->Failed() && !Terminal()) {
        m_readError = tls->ErrorCode();
      }
      if (m_wantWrite && pushed && ((events & kIoWrite) != 0 || trouble)) {
        m_wantWrite = false;
        m_sendOwed = (m_events & FD_WRITE) != 0;
      }
      break;
    }
    default:
      break;
  }
  DeliverOwed();
}

void SocketNotifier::DeliverOwed() {
  m_dispatching = true;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t posts = m_queue->PostCount();
  for (int i = 1; i <= kMaxNoticesPerPass; ++i) {
    int errorCode = 0;
    const Notice notice = TakeNotice(&errorCode);
    CAsyncSocket* socket = m_socket.load(std::memory_order_acquire);
    if (notice == Notice::kNone || socket == nullptr) {
      break;
    }
    Call(socket, notice, errorCode);
    if (m_socket.load(std::memory_order_acquire) == nullptr) {
      m_dispatching = false;
      Release();  // closed or destroyed by its handler (or by another thread meanwhile)
      return;
    }
    if (m_queue->PostCount() != posts) {
      break;  // a handler (or another thread) posted a message: its turn first
    }
    if (i % kNoticesPerClockCheck == 0 && std::chrono::steady_clock::now() - start > kPassBudget) {
      break;
    }
  }
  m_dispatching = false;
  RefillAfterPause();
  Settle();
}

// Reading paused because the buffer filled, and the handlers have since
// taken half of it. A reader slower than its peer finds more bytes waiting
// in the kernel: reading them now refills the buffer without turning the
// watch on and off again (two epoll_ctl calls per half buffer). When less
// than that waits, Settle turns the watch back on as usual.
void SocketNotifier::RefillAfterPause() {
  if (m_token != 0 && (m_interest & kIoRead) == 0 && !m_trouble && Reading()) {
    Fill();
  }
}

SocketNotifier::Notice SocketNotifier::TakeNotice(int* errorCode) {
  if (m_connectOwed) {
    m_connectOwed = false;
    *errorCode = m_connectError;
    return Notice::kConnect;
  }
  if (m_acceptOwed) {
    m_acceptOwed = false;
    return Notice::kAccept;
  }
  if (m_sendOwed) {
    m_sendOwed = false;
    return Notice::kSend;
  }
  if (ReadOwed()) {
    m_newData = false;
    m_consumed = false;
    m_targetNew = false;
    return Notice::kReceive;
  }
  if (CloseOwed()) {
    m_closeGiven = true;
    *errorCode = m_readError;
    return Notice::kClose;
  }
  return Notice::kNone;
}

void SocketNotifier::Call(CAsyncSocket* socket, Notice notice, int errorCode) {
  switch (notice) {
    case Notice::kConnect:
      socket->OnConnect(errorCode);
      break;
    case Notice::kAccept:
      socket->OnAccept(errorCode);
      break;
    case Notice::kSend:
      socket->OnSend(errorCode);
      break;
    case Notice::kReceive:
      socket->OnReceive(errorCode);
      break;
    case Notice::kClose:
      socket->OnClose(errorCode);
      break;
    case Notice::kNone:
      break;
  }
}

}  // namespace wirekit::detail
