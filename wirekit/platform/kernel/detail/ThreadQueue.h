// The event loop behind every message thread: one ThreadQueue per thread,
// made when a thread first uses its queue (or by the thread-starting calls,
// before the new thread runs, so that nothing posted early is lost).
//
// A queue waits in one place (epoll) for three kinds of work: posted
// messages (woken through an eventfd), readiness of the sockets that its
// thread watches, and work sent to it from other threads (messages sent to
// its windows). Its owner thread dispatches one item at a time; socket
// notices and the loop's own work never run nested inside another handler.
// Messages sent from other threads are the exception: every wait of the
// thread (for its own SendMessage, a blocking socket call, the library's
// waits for its workers) serves them at once, at any depth, so that a
// thread waiting for another is never the reason that the other cannot go
// on.
//
// Distinct objects: safe. Shared objects: Post, Send, Abort, QuitPending,
// Aborted and Id are safe from any thread; everything else is for the owner
// thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::detail {

// Readiness bits handed to an IoWatcher. kIoRepeat means "called again
// because the watcher asked for it (Schedule), not because of new readiness".
enum IoEvent : std::uint32_t {
  kIoRead = 1u << 0,
  kIoWrite = 1u << 1,
  kIoHangup = 1u << 2,
  kIoError = 1u << 3,
  kIoRepeat = 1u << 4,
};

// Something that a thread's loop notifies about a descriptor. Runs on the
// owner thread, from its loop, never nested inside another handler.
class IoWatcher {
 public:
  virtual void OnIoEvent(std::uint32_t events) = 0;
  // What this watcher held back of its output (HoldOutput) is to go now.
  virtual void PushHeldOutput() {}

 protected:
  ~IoWatcher() = default;
};

// What a blocking call on a message thread waited for.
enum class BlockResult { kReady, kTimeout, kQuit, kError };

// Which requests to the thread end a wait early, besides its own end.
enum class EndOn {
  kNothing,     // only readiness or the time limit
  kAbort,       // also Abort: the thread's worker is being stopped
  kQuitOrAbort  // also a quit request (WM_QUIT) waiting in the queue
};

// Where sent work may run. Messages sent from other threads run at any
// depth, also inside a handler that waits; the loop's own deferred work
// (a socket's repeated notice, say) runs only outside every handler.
enum class Nesting { kOutermost, kAnyDepth };

class ThreadQueue : public std::enable_shared_from_this<ThreadQueue> {
 public:
  using Token = std::uint64_t;

  // A new queue with a fresh id, registered so that posts reach it, not yet
  // owned by any thread. The thread-starting calls make one before the
  // thread runs and the thread adopts it with Adopt. Null, with the last
  // socket error set (WSAEMFILE), when its descriptors cannot be had.
  static std::shared_ptr<ThreadQueue> Make();
  // The calling thread's queue, made on first use. When its descriptors
  // could not be had it still exists (the thread has an id and takes
  // posts), and it tries again whenever it needs them (Ready).
  static ThreadQueue& Current();
  // The calling thread's queue, or null when it never used one.
  static ThreadQueue* CurrentIfAny();
  // The queue of a live thread, or null.
  static std::shared_ptr<ThreadQueue> Find(DWORD id);
  // Makes `queue` the calling thread's queue (a new thread, first thing).
  static void Adopt(std::shared_ptr<ThreadQueue> queue);
  // Unregisters the calling thread's queue: later posts fail, pending sent
  // work is cancelled. Run as a thread ends; also run by thread exit.
  static void Retire();

  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  ~ThreadQueue();

  DWORD Id() const { return m_id; }

  // --- any thread -------------------------------------------------------
  // Queues a posted message; never waits. False when the thread has ended.
  bool Post(const MSG& msg);
  // Queues work to run on the owner thread inside its next GetMessage,
  // PeekMessage or loop pass (and, for kAnyDepth, inside any wait of the
  // thread). `cancel` runs instead (on the thread that retires the queue)
  // if the thread ends first. False when already ended.
  bool Send(std::function<void()> work, std::function<void()> cancel, Nesting nesting = Nesting::kOutermost);
  // Sticky: every blocking call on this thread fails from now on, at once.
  // For a worker that is being stopped; a quit request alone is not one.
  void Abort();
  // Wakes the owner's wait, so that it looks again at what it waits for
  // (something that another thread changed).
  void Nudge() { Wake(); }
  bool Aborted() const { return m_aborted.load(std::memory_order_acquire); }
  // A WM_QUIT waits in the queue, or Abort was called.
  bool QuitPending() const;
  // How many messages were ever posted: a long run of work on the owner
  // thread (a pass of socket notices) ends early once this changes, so
  // that a posted message, WM_QUIT above all, is not kept waiting.
  std::uint64_t PostCount() const { return m_postCount.load(std::memory_order_relaxed); }

  // --- owner thread -----------------------------------------------------
  // True once the queue holds its descriptors, trying to make the missing
  // ones first. Without them nothing can be watched (Watch fails), and a
  // wait looks again every so often instead of sleeping on them.
  bool Ready();

  // Takes the oldest posted message in [first, last] (0, 0: any). With
  // `remove` false it is left queued.
  bool Peek(MSG* msg, UINT first, UINT last, bool remove);

  // Watches `fd` for the IoEvent bits in `interest` (kIoRead, kIoWrite;
  // hang-up and error are always reported). Level-triggered. The token
  // names the registration; a retired token is never reused.
  Token Watch(int fd, IoWatcher* watcher, std::uint32_t interest);
  void Rearm(Token token, std::uint32_t interest);
  // After Unwatch the watcher is never called again, even from a batch that
  // is being dispatched.
  void Unwatch(Token token);
  // Calls the watcher once more, with kIoRepeat, in a later pass of the
  // loop (not nested in the current handler).
  void Schedule(Token token);
  // Runs `work` in the first pass of the loop (RunPending) after `delayMs`
  // milliseconds, never nested in a handler. Waits of the loop end in time
  // for it. Work still pending when the queue goes is dropped unrun.
  using TimerKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  TimerKey RunAfter(int delayMs, std::function<void()> work);
  // Drops the work of a RunAfter that has not run yet.
  void CancelTimer(const TimerKey& key) { m_timers.erase(key); }

  // Runs what is ready without waiting: sent work, then socket readiness
  // and scheduled repeats. Inside a handler only the messages sent from
  // other threads run. True when anything ran.
  bool RunPending();
  // Runs sent work: the messages sent from other threads at any depth, the
  // loop's own work only outside every handler.
  bool RunSent();
  // Runs only the messages sent from other threads: what every wait on
  // this thread serves, whatever handler it was called from.
  bool ServeSentMessages();
  // Blocks until a posted message in [first, last] (0, 0: any), sent work
  // or socket readiness may be there, or `timeoutMs` passes (-1: no
  // limit). Queued messages outside the range do not end the wait. Inside
  // a handler, socket readiness does not end it either (no notice could
  // run there).
  void Wait(int timeoutMs, UINT first = 0, UINT last = 0);
  // Serves the messages sent to this thread until `done()` holds. `done` is
  // looked at again whenever the thread is woken (Nudge, or any other
  // wake-up), so whoever makes it true nudges this queue.
  void ServeUntil(const std::function<bool()>& done);

  // For blocking calls: waits until `fd` shows one of `pollEvents`
  // (POLLIN/POLLOUT values), `timeoutMs` passes (-1: no limit), or what
  // `endOn` names reaches this thread. Serves sent messages meanwhile and
  // runs no other handler.
  BlockResult BlockOn(int fd, short pollEvents, int timeoutMs, EndOn endOn = EndOn::kAbort);
  // As BlockOn, for a kernel-object descriptor set (see Handles); returns
  // the index of the ready descriptor, -1 for a time-out, -2 for what
  // `endOn` names, -3 for posted input when `breakOnPost` is set.
  int BlockOnMany(const int* fds, int count, int timeoutMs, EndOn endOn, bool breakOnPost);
  // As BlockOnMany with poll events per descriptor (null: POLLIN for all).
  int BlockOnManyEvents(const int* fds, const short* pollEvents, int count, int timeoutMs, EndOn endOn,
                        bool breakOnPost);

  // True while the owner thread runs a handler of this loop.
  bool InHandler() const { return m_depth > 0; }

  // Output held back while the loop works. A handler that the loop runs
  // (a notice, a timer, sent work, or a posted message that DispatchScope
  // hands to its window or message map) may send many small units; they
  // go out together, in full segments, once the loop has nothing more to
  // do at once: when this pass of socket notices ends, before the thread
  // waits or sleeps anywhere, when PeekMessage finds nothing, and when
  // the last queued posted message has been handled. Nothing is held for
  // a handler that blocks: every wait pushes first.
  bool MayHoldOutput() const { return m_depth > 0 || m_dispatchDepth > 0; }
  // The watcher of `token` holds output back; its PushHeldOutput runs at
  // the next of the moments above (once, however often this was called).
  void HoldOutput(Token token) { m_held.push_back(token); }
  void PushHeldOutput() {
    if (!m_held.empty()) {
      PushHeld();
    }
  }
  // The handling of one posted message, by DispatchMessage or a thread's
  // message map: output that it sends may be held back like a handler's.
  class DispatchScope {
   public:
    DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
    ~DispatchScope();

   private:
    ThreadQueue* m_queue;
  };

 private:
  ThreadQueue();
  void Wake();
  void DrainWake();
  void Dispatch(Token token, std::uint32_t events);
  void PushHeld();
  bool MakeDescriptors();
  bool RunTimers();
  // `timeoutMs` shortened to the first timer that is due (-1: no limit).
  int TimeoutForTimers(int timeoutMs) const;

  struct SentItem {
    std::function<void()> work;
    std::function<void()> cancel;
    Nesting nesting;
  };
  // Takes the oldest sent item that may run now; false when none may.
  bool TakeSent(bool messagesOnly, SentItem* item);
  bool RunSentItems(bool messagesOnly);
  bool HasRunnableSentLocked() const;
  bool Ends(EndOn endOn) const;
  struct Registration {
    int fd;
    IoWatcher* watcher;
    std::uint32_t interest;
  };

  const DWORD m_id;
  // Made once (the constructor, or Ready on the owner thread, when they
  // could not be had at first) and read by other threads (Wake).
  std::atomic<int> m_epoll{-1};
  std::atomic<int> m_wake{-1};

  bool HasPostedLocked(UINT first, UINT last) const;

  mutable std::mutex m_mutex;  // guards m_posted, m_sent, m_quitCount, m_retired, m_filteredWait
  std::deque<MSG> m_posted;
  // The owner waits for a range of messages while others are queued: every
  // post must wake it, not only the first one into an empty queue.
  bool m_filteredWait = false;
  std::deque<SentItem> m_sent;
  int m_quitCount = 0;
  bool m_retired = false;
  std::atomic<bool> m_aborted{false};
  std::atomic<std::uint64_t> m_postCount{0};

  // Owner-thread state.
  std::unordered_map<Token, Registration> m_watch;
  std::vector<Token> m_scheduled;
  std::vector<std::pair<Token, std::uint32_t>> m_ready;
  std::map<TimerKey, std::function<void()>> m_timers;
  std::uint64_t m_nextTimer = 0;
  Token m_nextToken = 1;
  int m_depth = 0;
  int m_dispatchDepth = 0;    // DispatchScopes open
  std::vector<Token> m_held;  // watchers holding output back
};

}  // namespace wirekit::detail
