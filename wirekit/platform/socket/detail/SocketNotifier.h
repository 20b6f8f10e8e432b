// The link between one connection of an event socket (CAsyncSocket) and
// the loop of the thread that owns it. Internal to the platform layer.
//
// A notifier is made for every handle that a CAsyncSocket opens (Create)
// or is given (Accept) and lives as long as that handle is the object's.
// It watches the descriptor in the owner thread's loop, reads ahead into
// its buffer, serves Receive from it and decides which notice is owed:
//   - OnReceive while unread bytes wait and either new bytes came or the
//     last notice's handler (or any Receive since) consumed something;
//   - OnClose once, when the peer has closed (or reset) and no read notice
//     is owed any more (every byte consumed, or the last handler took none
//     of what is left, which can never grow again);
//   - OnAccept when a connection arrives, and again after an accept while
//     more are waiting (the listening descriptor is watched through an
//     edge-triggered epoll of its own, so a connection that nobody takes
//     is reported once, not on every pass); after an accept that failed
//     for lack of descriptors (or memory), again once they may be free,
//     after a pause that doubles up to half a second while the accepts
//     keep failing: a connection queued meanwhile is not left waiting
//     for a newcomer that the full backlog keeps out;
//   - OnConnect when a connect that did not block has ended, OnSend once a
//     connection exists and after a send that could not go on has room.
// While the buffer is full (until half of it has been consumed, or a
// receive wants more than it holds), or once the read side has ended, the
// descriptor is not watched for reading, so level-triggered readiness
// never spins. A buffer that has stayed empty for a second gives its
// memory back (a burst would otherwise pin it for the connection's life).
//
// The owner may lend it a buffer for the next bytes of the stream
// (LendTarget): they are then read from the kernel straight into it, not
// through the read-ahead, and a read notice is owed whenever more came.
//
// A handler may close or destroy its socket: the notifier keeps itself
// alive until the handler returns and calls nothing more.
//
// Distinct objects: safe. Shared objects: Send, Detach, Handle and Entry
// are safe from any thread; everything else is for the owner thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/ReadBuffer.h"
#include "wirekit/platform/socket/detail/SocketAddress.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit::detail {

// After a read that emptied the kernel's receive queue of a socket set to
// TCP_ACK_PROMPTLY: asks the kernel to acknowledge at once.
void AcknowledgePromptly(const SocketEntry& entry);

class SocketNotifier final : public IoWatcher,
                             public SocketObserver,
                             public std::enable_shared_from_this<SocketNotifier> {
 public:
  enum class Phase { kOpen, kListening, kConnecting, kHandshaking, kConnected, kClosed };

  // A notifier owned by the calling thread for the open handle `handle`,
  // calling `socket` back for the notifications in `events`. `blocking`:
  // Receive, Send, Connect and Accept wait (CSocket) instead of failing
  // with WSAEWOULDBLOCK.
  static std::shared_ptr<SocketNotifier> Make(CAsyncSocket* socket, bool blocking, SOCKET handle, SocketRef entry,
                                              long events, Phase phase);

  SocketNotifier(const SocketNotifier&) = delete;
  SocketNotifier& operator=(const SocketNotifier&) = delete;
  ~SocketNotifier();

  // --- any thread -------------------------------------------------------
  SOCKET Handle() const { return m_handle; }
  // Hands the bytes over; a blocking socket waits until all of them are,
  // and fails at once when the calling thread's worker is stopped or the
  // socket is closed (a send that ends so part-way shuts the connection
  // down). Returns the count handed over, or SOCKET_ERROR.
  // With `limitMs` (INFINITE: no limit) a blocking send gives up once
  // that long has passed, with WSAETIMEDOUT.
  int Send(const void* data, int length, int flags, DWORD limitMs = INFINITE);
  // No call back to the socket from now on. On the owner thread the
  // descriptor is unwatched at once; from any other thread that is left
  // to the owner's loop (the descriptor stays open until then).
  void Detach();

  // --- owner thread -----------------------------------------------------
  // Served from the read-ahead buffer; a blocking socket waits while
  // nothing is there (failing on a stop of the worker or a close). Inline: the
  // common case, a unit the buffer holds asked for inside this socket's
  // own notice (whose end settles the state), costs a copy and no call.
  int Receive(void* buffer, int length, int flags) {
    const bool peek = (flags & MSG_PEEK) != 0;
    const auto want = static_cast<std::size_t>(length);
    if (m_dispatching && length > 0 && buffer != nullptr && m_buffer.TakeFront(buffer, want, peek)) {
      if (peek) {
        m_maxPeek = want > m_maxPeek ? want : m_maxPeek;
      } else {
        m_consumed = true;
        m_full = m_full && m_buffer.Size() > Cap() / 2;
      }
      return length;
    }
    return ReceiveSlow(buffer, length, flags);
  }
  // Lends `buffer` (`length` bytes, more than 0) to the read side until
  // ReclaimTarget: what was read ahead moves into it first, then arriving
  // bytes are read straight into it until it is full. They count as
  // received (Receive serves only what comes after them), and a read notice
  // is owed each time more of them have come. The buffer must outlive the
  // loan or this notifier's release, whichever comes first.
  void LendTarget(void* buffer, std::size_t length);
  // The count of bytes the lent buffer holds (0 when none is lent).
  std::size_t TargetFilled() const { return m_targetFilled; }
  // Ends the loan; returns the count of bytes the buffer holds.
  std::size_t ReclaimTarget();
  // Tries `targets` in order until one answers. A blocking connect gives
  // each its share of `limitMs` (INFINITE: the system's limit) and fails
  // with WSAETIMEDOUT once all of it has passed; a non-blocking one goes on
  // to the next target when one fails, and its OnConnect tells the end.
  // `host` as the caller named it (the name a TLS server's certificate
  // must carry); a TLS handshake follows over the target that answered,
  // within what is left of the limit.
  bool Connect(std::vector<SocketAddress> targets, DWORD limitMs, const char* host);
  // The new connection's handle, or INVALID_SOCKET.
  SOCKET Accept(SOCKADDR* address, int* addressLength);
  void SelectEvents(long events);
  long Events() const { return m_events; }

  void OnIoEvent(std::uint32_t events) override;
  bool OnListening() override;
  // Sends what MSG_MORE held back (Send with MSG_PUSH_WHEN_IDLE).
  void PushHeldOutput() override;
  bool OwnedByCallingThread() const;

 private:
  enum class Notice { kNone, kConnect, kAccept, kSend, kReceive, kClose };

  SocketNotifier(CAsyncSocket* socket, bool blocking, SOCKET handle, SocketRef entry, long events);

  bool Terminal() const { return m_eof || m_readError != 0; }
  // Each socket reads ahead up to kReadAhead (or the largest peek asked
  // for, if that is more) before it stops taking bytes from the kernel.
  static constexpr std::size_t kReadAhead = 256 * 1024;
  // The first pause before an accept that failed for lack of descriptors
  // is tried again, and the longest one it doubles to.
  static constexpr int kAcceptRetryFirstMs = 10;
  static constexpr int kAcceptRetryMostMs = 500;
  // How long an empty read-ahead buffer keeps its memory.
  static constexpr int kIdleBufferMs = 1000;
  std::size_t Cap() const { return m_maxPeek > kReadAhead ? m_maxPeek : kReadAhead; }
  bool Reading() const;
  bool ReadOwed() const;
  bool CloseOwed() const;
  bool NoticeOwed() const;
  std::uint32_t DesiredInterest() const;

  void Settle();
  bool KeepIdleWatch() const;
  void ApplyInterest(std::uint32_t interest);
  void RequestRepeat();
  void RequestWriteNotice();
  bool HoldOutput();
  SocketEntry* KeptForWait(std::shared_ptr<SocketNotifier>* self);
  int SendWaiting(const char* bytes, int length, int systemFlags, int sent, DWORD limitMs);
  void Release();

  int ReceiveSlow(void* buffer, int length, int flags);
  int SendPlain(const char* bytes, int length, int flags, DWORD limitMs);

  // TLS (SocketNotifierTls.cpp).
  TlsChannel* Tls() const { return m_entry->Channel(); }
  // `notice`: the end of the handshake is told with OnConnect (an accepted
  // socket, a connect that did not block); otherwise a blocking call waits
  // for it and reports it itself.
  void BeginHandshake(bool notice);
  void DriveHandshake();
  void EndHandshake();
  void FailHandshake();
  void HandshakeTimedOut();
  // Runs the handshake in a blocking call on any thread, until it has
  // ended or `limit` passed; the owner's state follows it.
  bool AwaitHandshake(const WaitLimit& limit);
  void FollowHandshake();
  void FillTls();
  int ReadDirectTls(void* buffer, std::size_t length);
  int SendTls(const char* bytes, int length, int flags, const WaitLimit& limit);
  void PushHeldTls();
  // Ciphertext waits for room: the owner's loop pushes it on.
  void RequestFlush();
  void OnOwnerThread(void (SocketNotifier::*step)());
  void EndTornConnection();
  void Fill();
  bool FillTarget();
  // A lent target still takes the bytes that arrive.
  bool TargetOpen() const { return m_target != nullptr && m_targetFilled < m_targetLength; }
  int ReadDirect(void* buffer, std::size_t length);
  int MakeEdge() const;
  void BecomeListening(int edge);
  void BecomeConnected();
  bool ConnectionMade(bool blocking, const WaitLimit& limit);
  void FinishConnect();
  enum class ConnectStep { kConnected, kInProgress, kFailed };
  // Starts the connect to m_targets[m_nextTarget] (moving on); kFailed
  // leaves its error as the last error.
  ConnectStep StartNextTarget();
  // Ends what a connect attempt left (in progress, or failed), so that the
  // socket can try again: a failed attempt otherwise makes the next one
  // fail too, and one given up at its deadline would still complete later.
  void EndAttempt();
  void NoteAccepted();
  // Runs `step` on this notifier after `delayMs`, unless it has gone.
  ThreadQueue::TimerKey CallLater(int delayMs, void (SocketNotifier::*step)());
  void RetryAcceptLater();
  void RetryAccept();
  void ReleaseBufferWhenIdle();
  void ReleaseIdleBuffer();
  bool ConnectionWaiting() const;
  void DrainEdge();

  void DeliverOwed();
  void RefillAfterPause();
  Notice TakeNotice(int* errorCode);
  static void Call(CAsyncSocket* socket, Notice notice, int errorCode);

  // Immutable after Make.
  const bool m_blocking;
  const SOCKET m_handle;
  const SocketRef m_entry;
  std::shared_ptr<ThreadQueue> m_queue;
  std::atomic<CAsyncSocket*> m_socket;  // null once detached

  // Owner thread.
  long m_events;
  Phase m_phase = Phase::kOpen;
  ThreadQueue::Token m_token = 0;
  std::uint32_t m_interest = 0;
  int m_edge = -1;  // listening: epoll with the descriptor edge-triggered
  ReadBuffer m_buffer;
  std::size_t m_maxPeek = 0;
  bool m_full = false;     // the buffer reached the cap; reading waits for half of it to go
  bool m_trouble = false;  // hang-up or error seen while not reading
  bool m_eof = false;
  int m_readError = 0;
  bool m_newData = false;
  // The last read of this notice pass found the kernel's queue empty: until
  // the loop looks again, a receive that the buffer can partly serve is
  // served from it alone (a read now would almost always find nothing).
  bool m_drained = false;
  bool m_consumed = false;
  bool m_closeGiven = false;
  bool m_acceptOwed = false;
  bool m_acceptRetryPending = false;
  ThreadQueue::TimerKey m_acceptRetry{};  // while m_acceptRetryPending
  int m_acceptRetryMs = kAcceptRetryFirstMs;
  bool m_idleReleasePending = false;
  ThreadQueue::TimerKey m_idleRelease{};  // while m_idleReleasePending
  std::uint64_t m_fills = 0;         // reads that brought bytes
  std::uint64_t m_fillsAtIdle = 0;  // m_fills when the idle release was asked for
  bool m_connectOwed = false;
  int m_connectError = 0;
  std::vector<SocketAddress> m_targets;  // of the connect under way
  std::size_t m_nextTarget = 0;
  bool m_handshakeNotice = false;
  bool m_handshakeTimerPending = false;
  ThreadQueue::TimerKey m_handshakeTimer{};  // while m_handshakeTimerPending
  bool m_sendOwed = false;
  bool m_wantWrite = false;
  bool m_outputHeld = false;  // sent with MSG_MORE; the loop pushes it (HoldOutput)
  bool m_dispatching = false;
  bool m_repeatPending = false;
  bool m_repeatOnToken = false;
  char* m_target = nullptr;  // lent by the owner (LendTarget), not owned
  std::size_t m_targetLength = 0;
  std::size_t m_targetFilled = 0;
  bool m_targetNew = false;  // bytes came into the target since the last read notice
};

}  // namespace wirekit::detail
