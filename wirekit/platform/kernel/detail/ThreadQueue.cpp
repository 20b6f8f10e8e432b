#include "wirekit/platform/kernel/detail/ThreadQueue.h"

#include "wirekit/platform/kernel/detail/Callback.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "wirekit/platform/kernel/detail/LastError.h"

namespace wirekit::detail {

namespace {

constexpr ThreadQueue::Token kWakeToken = 0;
constexpr int kMaxEvents = 64;
// How often a queue without its descriptors looks for them again while it
// waits (it cannot sleep on them).
constexpr int kNoDescriptorsRetryMs = 50;

std::atomic<DWORD> g_nextId{1};

std::mutex g_registryMutex;
std::unordered_map<DWORD, std::weak_ptr<ThreadQueue>>& Registry() {
  static std::unordered_map<DWORD, std::weak_ptr<ThreadQueue>> registry;
  return registry;
}

// The calling thread's queue. The holder retires it when the thread exits,
// for threads that never retired it themselves.
struct CurrentHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~CurrentHolder() {
    if (queue) {
      ThreadQueue::Retire();
    }
  }
};
thread_local CurrentHolder t_current;

std::uint32_t ToEpoll(std::uint32_t interest) {
  std::uint32_t bits = 0;
  if (interest & kIoRead) {
    bits |= EPOLLIN | EPOLLRDHUP;
  }
  if (interest & kIoWrite) {
    bits |= EPOLLOUT;
  }
  return bits;
}

std::uint32_t FromEpoll(std::uint32_t bits) {
  std::uint32_t events = 0;
  if (bits & (EPOLLIN | EPOLLPRI)) {
    events |= kIoRead;
  }
  if (bits & EPOLLOUT) {
    events |= kIoWrite;
  }
  if (bits & (EPOLLHUP | EPOLLRDHUP)) {
    events |= kIoHangup;
  }
  if (bits & EPOLLERR) {
    events |= kIoError;
  }
  return events;
}

int RemainingMs(int timeoutMs, std::chrono::steady_clock::time_point start) {
  if (timeoutMs < 0) {
    return -1;
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

}  // namespace

ThreadQueue::ThreadQueue() : m_id(g_nextId.fetch_add(1)) { MakeDescriptors(); }

ThreadQueue::~ThreadQueue() {
  if (m_wake >= 0) {
    ::close(m_wake);
  }
  if (m_epoll >= 0) {
    ::close(m_epoll);
  }
}

// Both or neither: a queue with an epoll set and no wake-up would sleep
// through every post.
bool ThreadQueue::MakeDescriptors() {
  if (m_epoll >= 0 && m_wake >= 0) {
    return true;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake = epoll >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (wake < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev) != 0) {
    SetSocketError(WsaErrorFromErrno(errno));
    if (wake >= 0) {
      ::close(wake);
    }
    if (epoll >= 0) {
      ::close(epoll);
    }
    return false;
  }
  m_epoll = epoll;
  m_wake = wake;
  return true;
}

bool ThreadQueue::Ready() { return MakeDescriptors(); }

namespace {
void Register(const std::shared_ptr<ThreadQueue>& queue) {
  std::lock_guard lock(g_registryMutex);
  Registry()[queue->Id()] = queue;
}
}  // namespace

std::shared_ptr<ThreadQueue> ThreadQueue::Make() {
  std::shared_ptr<ThreadQueue> queue(new ThreadQueue());
  if (queue->m_epoll < 0) {
    return nullptr;  // a thread to be started without its loop is not started
  }
  Register(queue);
  return queue;
}

ThreadQueue& ThreadQueue::Current() {
  if (!t_current.queue) {
    // A thread that is already running keeps its queue whatever it lacks.
    t_current.queue.reset(new ThreadQueue());
    Register(t_current.queue);
  }
  return *t_current.queue;
}

ThreadQueue* ThreadQueue::CurrentIfAny() { return t_current.queue.get(); }

std::shared_ptr<ThreadQueue> ThreadQueue::Find(DWORD id) {
  std::lock_guard lock(g_registryMutex);
  auto it = Registry().find(id);
  return it == Registry().end() ? nullptr : it->second.lock();
}

void ThreadQueue::Adopt(std::shared_ptr<ThreadQueue> queue) { t_current.queue = std::move(queue); }

void ThreadQueue::Retire() {
  std::shared_ptr<ThreadQueue> queue = std::move(t_current.queue);
  if (!queue) {
    return;
  }
  {
    std::lock_guard lock(g_registryMutex);
    Registry().erase(queue->m_id);
  }
  std::deque<SentItem> cancelled;
  {
    std::lock_guard lock(queue->m_mutex);
    queue->m_retired = true;
    cancelled.swap(queue->m_sent);
    queue->m_posted.clear();
  }
  for (SentItem& item : cancelled) {
    if (item.cancel) {
      item.cancel();
    }
  }
}

void ThreadQueue::Wake() {
  const int wake = m_wake;
  if (wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
}

void ThreadQueue::DrainWake() {
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(m_wake, &value, sizeof value);
}

bool ThreadQueue::Post(const MSG& msg) {
  bool wake = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_retired) {
      return false;
    }
    // Wake only on empty to non-empty: the loop takes everything queued
    // before it waits again. A quit request always wakes, because a
    // blocking call may have drained the wake-up while messages waited.
    wake = m_posted.empty() || msg.message == WM_QUIT || m_filteredWait;
    m_posted.push_back(msg);
    if (msg.message == WM_QUIT) {
      ++m_quitCount;
    }
  }
  m_postCount.fetch_add(1, std::memory_order_relaxed);
  // The owner thread posting to itself is not waiting: every wait looks at
  // the posted queue and the quit state before it blocks, so only other
  // threads need to wake it (an eventfd write and read saved).
  if (wake && CurrentIfAny() != this) {
    Wake();
  }
  return true;
}

bool ThreadQueue::Send(std::function<void()> work, std::function<void()> cancel, Nesting nesting) {
  {
    std::lock_guard lock(m_mutex);
    if (m_retired) {
      return false;
    }
    m_sent.push_back({std::move(work), std::move(cancel), nesting});
  }
  Wake();
  return true;
}

void ThreadQueue::Abort() {
  m_aborted.store(true, std::memory_order_release);
  Wake();
}

bool ThreadQueue::QuitPending() const {
  if (Aborted()) {
    return true;
  }
  std::lock_guard lock(m_mutex);
  return m_quitCount > 0;
}

bool ThreadQueue::Ends(EndOn endOn) const {
  switch (endOn) {
    case EndOn::kNothing:
      return false;
    case EndOn::kAbort:
      return Aborted();
    case EndOn::kQuitOrAbort:
      return QuitPending();
  }
  return false;
}

namespace {
bool InRange(const MSG& msg, UINT first, UINT last) {
  return (first == 0 && last == 0) || (msg.message >= first && msg.message <= last);
}
}  // namespace

bool ThreadQueue::HasPostedLocked(UINT first, UINT last) const {
  for (const MSG& msg : m_posted) {
    if (InRange(msg, first, last)) {
      return true;
    }
  }
  return false;
}

bool ThreadQueue::Peek(MSG* msg, UINT first, UINT last, bool remove) {
  std::lock_guard lock(m_mutex);
  for (auto it = m_posted.begin(); it != m_posted.end(); ++it) {
    if (!InRange(*it, first, last)) {
      continue;
    }
    *msg = *it;
    if (remove) {
      if (it->message == WM_QUIT) {
        --m_quitCount;
      }
      m_posted.erase(it);
    }
    return true;
  }
  return false;
}

ThreadQueue::Token ThreadQueue::Watch(int fd, IoWatcher* watcher, std::uint32_t interest) {
  if (!Ready()) {
    return 0;
  }
  const Token token = m_nextToken++;
  epoll_event ev{};
  ev.events = ToEpoll(interest);
  ev.data.u64 = token;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return 0;
  }
  m_watch[token] = {fd, watcher, interest};
  return token;
}

void ThreadQueue::Rearm(Token token, std::uint32_t interest) {
  auto it = m_watch.find(token);
  if (it == m_watch.end() || it->second.interest == interest) {
    return;
  }
  epoll_event ev{};
  ev.events = ToEpoll(interest);
  ev.data.u64 = token;
  ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, it->second.fd, &ev);
  it->second.interest = interest;
}

void ThreadQueue::Unwatch(Token token) {
  auto it = m_watch.find(token);
  if (it == m_watch.end()) {
    return;
  }
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
  m_watch.erase(it);
}

void ThreadQueue::Schedule(Token token) {
  if (m_watch.count(token) != 0) {
    m_scheduled.push_back(token);
  }
}

ThreadQueue::TimerKey ThreadQueue::RunAfter(int delayMs, std::function<void()> work) {
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs > 0 ? delayMs : 0);
  const TimerKey key{due, m_nextTimer++};
  m_timers.emplace(key, std::move(work));
  return key;
}

// Runs the timers that are due, each once; one that is set by a timer's
// work runs in a later pass.
bool ThreadQueue::RunTimers() {
  if (m_timers.empty()) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::function<void()>> due;
  while (!m_timers.empty() && m_timers.begin()->first.first <= now) {
    due.push_back(std::move(m_timers.begin()->second));
    m_timers.erase(m_timers.begin());
  }
  for (std::function<void()>& work : due) {
    ++m_depth;
    work();
    --m_depth;
  }
  return !due.empty();
}

int ThreadQueue::TimeoutForTimers(int timeoutMs) const {
  if (m_timers.empty()) {
    return timeoutMs;
  }
  const auto left = m_timers.begin()->first.first - std::chrono::steady_clock::now();
  // Rounded up: a wait that ends a little before the timer is due would
  // find nothing to run and wait again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int untilDue = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 0x7FFFFFFF));
  return timeoutMs < 0 || untilDue < timeoutMs ? untilDue : timeoutMs;
}

void ThreadQueue::Dispatch(Token token, std::uint32_t events) {
  auto it = m_watch.find(token);
  if (it == m_watch.end()) {
    return;  // unwatched by an earlier handler of this batch
  }
  IoWatcher* watcher = it->second.watcher;
  ++m_depth;
  RunCallback([&] { watcher->OnIoEvent(events); });
  --m_depth;
}

void ThreadQueue::PushHeld() {
  // A watcher's push may send, but never holds anything again: the list
  // is taken whole first all the same.
  std::vector<Token> held;
  held.swap(m_held);
  for (const Token token : held) {
    auto it = m_watch.find(token);
    if (it != m_watch.end()) {
      it->second.watcher->PushHeldOutput();
    }
  }
  if (m_held.empty()) {
    held.clear();
    m_held.swap(held);  // keeps the storage for the next pass
  }
}

ThreadQueue::DispatchScope::DispatchScope() : m_queue(CurrentIfAny()) {
  if (m_queue != nullptr) {
    ++m_queue->m_dispatchDepth;
  }
}

ThreadQueue::DispatchScope::~DispatchScope() {
  if (m_queue == nullptr) {
    return;
  }
  --m_queue->m_dispatchDepth;
  // A loop that has more posted messages to hand out comes back for them
  // (and pushes once it runs out); after the last one there may be no
  // loop call soon, so what its handler held goes now.
  if (m_queue->m_dispatchDepth == 0 && m_queue->m_depth == 0 && !m_queue->m_held.empty()) {
    bool more = false;
    {
      std::lock_guard lock(m_queue->m_mutex);
      more = !m_queue->m_posted.empty();
    }
    if (!more) {
      m_queue->PushHeld();
    }
  }
}

bool ThreadQueue::HasRunnableSentLocked() const {
  for (const SentItem& item : m_sent) {
    if (item.nesting == Nesting::kAnyDepth || m_depth == 0) {
      return true;
    }
  }
  return false;
}

bool ThreadQueue::TakeSent(bool messagesOnly, SentItem* item) {
  const bool outermostToo = !messagesOnly && m_depth == 0;
  std::lock_guard lock(m_mutex);
  for (auto it = m_sent.begin(); it != m_sent.end(); ++it) {
    if (it->nesting == Nesting::kAnyDepth || outermostToo) {
      *item = std::move(*it);
      m_sent.erase(it);
      return true;
    }
  }
  return false;
}

bool ThreadQueue::RunSentItems(bool messagesOnly) {
  // One at a time, oldest first: a handler that waits serves the items
  // behind it from inside, in the order they came.
  bool ran = false;
  SentItem item;
  while (TakeSent(messagesOnly, &item)) {
    ++m_depth;
    RunCallback(item.work);
    --m_depth;
    ran = true;
  }
  return ran;
}

bool ThreadQueue::RunSent() { return RunSentItems(false); }

bool ThreadQueue::ServeSentMessages() { return RunSentItems(true); }

bool ThreadQueue::RunPending() {
  bool ran = RunSent();
  if (m_depth > 0) {
    return ran;  // a notice never runs inside another handler, nor a timer
  }
  ran = RunTimers() || ran;
  if (m_ready.empty() && !m_watch.empty()) {
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(m_epoll, events, kMaxEvents, 0);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeToken) {
        DrainWake();
      } else {
        m_ready.emplace_back(static_cast<Token>(events[i].data.u64), FromEpoll(events[i].events));
      }
    }
  }
  std::vector<std::pair<Token, std::uint32_t>> batch;
  batch.swap(m_ready);
  for (Token token : m_scheduled) {
    bool merged = false;
    for (auto& entry : batch) {
      if (entry.first == token) {
        entry.second |= kIoRepeat;
        merged = true;
        break;
      }
    }
    if (!merged) {
      batch.emplace_back(token, kIoRepeat);
    }
  }
  m_scheduled.clear();
  for (const auto& [token, events] : batch) {
    Dispatch(token, events);
  }
  ran = ran || !batch.empty();
  if (ran) {
    PushHeldOutput();  // the end of a pass of handlers
  }
  return ran;
}

void ThreadQueue::Wait(int timeoutMs, UINT first, UINT last) {
  const bool nested = m_depth > 0;
  if (!nested && (!m_ready.empty() || !m_scheduled.empty())) {
    return;
  }
  bool filtered = false;
  {
    std::lock_guard lock(m_mutex);
    if (HasRunnableSentLocked() || HasPostedLocked(first, last)) {
      return;
    }
    // Messages outside the range may be queued: returning for them would
    // make the caller's loop spin, and the post it waits for would not
    // write the wake-up into a queue that is not empty.
    m_filteredWait = filtered = !m_posted.empty();
  }
  PushHeldOutput();
  if (!Ready()) {
    // Nothing can be watched and no post can wake us: look again shortly.
    const int pause = timeoutMs < 0 || timeoutMs > kNoDescriptorsRetryMs ? kNoDescriptorsRetryMs : timeoutMs;
    ::poll(nullptr, 0, pause);
    if (filtered) {
      std::lock_guard lock(m_mutex);
      m_filteredWait = false;
    }
    return;
  }
  if (nested) {
    // A loop run inside a handler can take posted and sent messages but no
    // socket notice: readiness of the sockets must not wake it, or it
    // would spin until the handler returns.
    pollfd wake{m_wake, POLLIN, 0};
    int r = 0;
    do {
      r = ::poll(&wake, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (filtered) {
      std::lock_guard lock(m_mutex);
      m_filteredWait = false;
    }
    if (r > 0) {
      DrainWake();
    }
    return;
  }
  timeoutMs = TimeoutForTimers(timeoutMs);
  epoll_event events[kMaxEvents];
  int n = 0;
  do {
    n = ::epoll_wait(m_epoll, events, kMaxEvents, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (filtered) {
    std::lock_guard lock(m_mutex);
    m_filteredWait = false;
  }
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeToken) {
      DrainWake();
    } else {
      m_ready.emplace_back(static_cast<Token>(events[i].data.u64), FromEpoll(events[i].events));
    }
  }
}

void ThreadQueue::ServeUntil(const std::function<bool()>& done) {
  pollfd wake{m_wake, POLLIN, 0};
  for (;;) {
    ServeSentMessages();
    // Looked at after serving: a handler that waited may have drained the
    // wake-up that told of `done`.
    if (done()) {
      return;
    }
    PushHeldOutput();
    if (::poll(&wake, 1, -1) > 0) {
      DrainWake();
    }
  }
}

BlockResult ThreadQueue::BlockOn(int fd, short pollEvents, int timeoutMs, EndOn endOn) {
  const int r = BlockOnManyEvents(&fd, &pollEvents, 1, timeoutMs, endOn, false);
  if (r == 0) {
    return BlockResult::kReady;
  }
  if (r == -1) {
    return BlockResult::kTimeout;
  }
  if (r == -2) {
    return BlockResult::kQuit;
  }
  return BlockResult::kError;
}

int ThreadQueue::BlockOnMany(const int* fds, int count, int timeoutMs, EndOn endOn, bool breakOnPost) {
  return BlockOnManyEvents(fds, nullptr, count, timeoutMs, endOn, breakOnPost);
}

int ThreadQueue::BlockOnManyEvents(const int* fds, const short* pollEvents, int count, int timeoutMs, EndOn endOn,
                                   bool breakOnPost) {
  std::vector<pollfd> polls(static_cast<std::size_t>(count) + 1);
  for (int i = 0; i < count; ++i) {
    polls[static_cast<std::size_t>(i)] = {fds[i], pollEvents != nullptr ? pollEvents[i] : static_cast<short>(POLLIN),
                                          0};
  }
  polls[static_cast<std::size_t>(count)] = {m_wake, POLLIN, 0};
  // Without a wake-up descriptor a quit request cannot end the poll: it is
  // looked for every so often instead.
  const bool canWake = m_wake >= 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Served first: the thread that sent one may be the one whose progress
    // this wait is for. Its handler may take long; the end and the
    // descriptors are looked at again afterwards.
    ServeSentMessages();
    if (Ends(endOn)) {
      return -2;
    }
    if (breakOnPost) {
      std::lock_guard lock(m_mutex);
      if (!m_posted.empty()) {
        return -3;
      }
    }
    PushHeldOutput();  // a handler that blocks holds nothing back meanwhile
    const int timeout = RemainingMs(timeoutMs, start);
    const bool capped = !canWake && (timeout < 0 || timeout > kNoDescriptorsRetryMs);
    const int r = ::poll(polls.data(), polls.size(), capped ? kNoDescriptorsRetryMs : timeout);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -4;
    }
    if (r == 0) {
      if (capped) {
        continue;
      }
      return -1;
    }
    for (int i = 0; i < count; ++i) {
      if (polls[static_cast<std::size_t>(i)].revents != 0) {
        return i;
      }
    }
    // Only the wake-up: drain it (the loop re-checks its queues before it
    // waits, so nothing is lost), serve what was sent and look at the end
    // again.
    DrainWake();
  }
}

}  // namespace wirekit::detail
