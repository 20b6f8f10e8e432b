#include "wirekit/platform/socket/detail/SocketTable.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "wirekit/platform/kernel/detail/LastError.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketAddress.h"

namespace wirekit::detail {

namespace {

// Handles start far above any descriptor number, so that a handle passed
// by mistake to a system call fails there instead of naming a descriptor.
constexpr SOCKET kFirstHandle = 0x10000;

struct Table {
  std::mutex mutex;
  SOCKET next = kFirstHandle;
  std::unordered_map<SOCKET, SocketRef> entries;
};

Table& TheTable() {
  static Table table;
  return table;
}

// How often a wait without a wake descriptor (none could be made) looks
// at the closed mark.
constexpr int kFallbackPollMs = 50;

}  // namespace

SocketEntry::SocketEntry(int fd, int inet6Family) : m_fd(fd), m_inet6Family(inet6Family) {}

SocketEntry::~SocketEntry() {
  ::close(m_fd);
  if (m_wake >= 0) {
    ::close(m_wake);
  }
}

int SocketEntry::WakeFd() {
  std::lock_guard lock(m_mutex);
  if (m_wake < 0) {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake >= 0 && Closed()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    }
  }
  return m_wake;
}

void SocketEntry::MarkClosed() {
  std::lock_guard lock(m_mutex);
  m_closed.store(true, std::memory_order_release);
  // The wake descriptor is never drained: it stays readable, so a wait
  // that starts after the close ends at once too.
  if (m_wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
  }
}

void SocketEntry::SetObserver(std::weak_ptr<SocketObserver> observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

std::shared_ptr<SocketObserver> SocketEntry::Observer() const {
  std::lock_guard lock(m_mutex);
  return m_observer.lock();
}

void SocketEntry::SetTls(std::shared_ptr<const TlsConfig> config) {
  std::lock_guard lock(m_mutex);
  m_isTls.store(config != nullptr, std::memory_order_release);
  m_tls = std::move(config);
}

void SocketEntry::SetTlsPeerName(std::string name) {
  std::lock_guard lock(m_mutex);
  m_tlsPeerName = std::move(name);
}

std::shared_ptr<const TlsConfig> SocketEntry::Tls() const {
  std::lock_guard lock(m_mutex);
  return m_tls;
}

bool SocketEntry::MakeChannel(TlsChannel::Role role, std::shared_ptr<const TlsConfig> config) {
  std::lock_guard lock(m_mutex);
  if (m_channelOwner) {
    return true;
  }
  std::string error;
  int code = WSAETLSFAILED;
  m_tls = config;  // an accepted connection keeps its listener's settings
  m_channelOwner = MakeTlsChannel(std::move(config), role, m_tlsPeerName, MakeDescriptorTransport(m_fd), &error, &code);
  if (!m_channelOwner) {
    SetTlsFailure(code, error);
    return false;
  }
  m_isTls.store(true, std::memory_order_release);
  m_channel.store(m_channelOwner.get(), std::memory_order_release);
  return true;
}

namespace {
thread_local std::string t_tlsFailure;
}  // namespace

void SetTlsFailure(int wsaError, const std::string& reason) {
  t_tlsFailure = reason;
  WSASetLastError(wsaError);
}

const std::string& LastTlsFailure() { return t_tlsFailure; }

namespace {

SOCKET Insert(SocketRef entry) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  const SOCKET handle = table.next++;
  table.entries.emplace(handle, std::move(entry));
  return handle;
}

}  // namespace

SOCKET InsertAccepted(int fd, const SocketEntry& listener) {
  if (!listener.IsTls()) {
    return InsertSocket(fd, listener.Inet6Family());
  }
  SocketRef entry;
  try {
    entry = std::make_shared<SocketEntry>(fd, listener.Inet6Family());
  } catch (const std::bad_alloc&) {
    ::close(fd);
    WSASetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
  }
  // From here the entry owns the descriptor and closes it on every failure.
  if (!entry->MakeChannel(TlsChannel::Role::kServer, listener.Tls())) {
    return INVALID_SOCKET;
  }
  try {
    return Insert(std::move(entry));
  } catch (const std::bad_alloc&) {
    WSASetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
  }
}

SOCKET InsertSocket(int fd, int inet6Family) {
  Table& table = TheTable();
  try {
    auto entry = std::make_shared<SocketEntry>(fd, inet6Family);
    std::lock_guard lock(table.mutex);
    const SOCKET handle = table.next++;
    table.entries.emplace(handle, std::move(entry));
    return handle;
  } catch (const std::bad_alloc&) {
    ::close(fd);
    WSASetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
  }
}

SocketRef FindSocket(SOCKET s) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(s);
  return it == table.entries.end() ? nullptr : it->second;
}

SocketRef RemoveSocket(SOCKET s) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(s);
  if (it == table.entries.end()) {
    return nullptr;
  }
  SocketRef entry = std::move(it->second);
  table.entries.erase(it);
  return entry;
}

std::size_t OpenSocketCount() {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  return table.entries.size();
}

void SetCallError(const SocketEntry& entry) {
  if (entry.Closed()) {
    WSASetLastError(WSAEINTR);
  } else {
    SetSocketErrorFromErrno();
  }
}

namespace {
// The sockets with a blocking send in progress on this thread, innermost
// last. Few at any time: a handler nested in a send's wait may send on
// another socket.
thread_local std::vector<const SocketEntry*> t_sending;
}  // namespace

BlockingSendScope::BlockingSendScope(const SocketEntry& entry)
    : m_entry(&entry), m_nested(std::find(t_sending.begin(), t_sending.end(), &entry) != t_sending.end()) {
  if (!m_nested) {
    t_sending.push_back(m_entry);
  }
}

BlockingSendScope::~BlockingSendScope() {
  if (!m_nested) {
    t_sending.pop_back();  // scopes end in the reverse order of their start
  }
}

SendStep SendWithoutWaiting(const SocketEntry& entry, const char* data, int length, int systemFlags, int* sent) {
  while (*sent < length) {
    const ssize_t n =
        ::send(entry.Fd(), data + *sent, static_cast<std::size_t>(length - *sent), systemFlags | MSG_DONTWAIT);
    if (n >= 0) {
      *sent += static_cast<int>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return SendStep::kNoRoom;
    } else if (errno != EINTR) {
      SetCallError(entry);
      return SendStep::kFailed;
    }
  }
  return SendStep::kAll;
}

AcceptStep AcceptWithoutWaiting(const SocketEntry& entry, int* fd, SocketAddress* peer) {
  for (;;) {
    *fd = ::accept4(entry.Fd(), peer->Out(), peer->OutLength(), SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (*fd >= 0) {
      return AcceptStep::kTaken;
    }
    // A connection that was reset while it waited in the backlog is gone;
    // the next one may be there.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return AcceptStep::kNoneWaiting;
    }
    if (errno != EINTR && errno != ECONNABORTED) {
      SetCallError(entry);
      return AcceptStep::kFailed;
    }
  }
}

bool WaitSocket(SocketEntry& entry, short pollEvents, DWORD limitMs) {
  const WaitLimit limit(limitMs);
  const int wake = entry.WakeFd();
  const int fds[2] = {entry.Fd(), wake};
  const short events[2] = {pollEvents, POLLIN};
  const int count = wake >= 0 ? 2 : 1;
  // A thread with a queue may own windows: what other threads send to them
  // is served meanwhile, so that a peer thread which first talks to this
  // one and then reads or writes is not the reason this call never ends.
  ThreadQueue* queue = ThreadQueue::CurrentIfAny();
  for (;;) {
    if (entry.Closed()) {
      WSASetLastError(WSAEINTR);
      return false;
    }
    if (limit.Passed()) {
      WSASetLastError(WSAETIMEDOUT);
      return false;
    }
    const int timeout = limit.LeftMs(wake >= 0 ? -1 : kFallbackPollMs);
    int r = 0;
    if (queue != nullptr) {
      r = queue->BlockOnManyEvents(fds, events, count, timeout, EndOn::kNothing, false);
      if (r == -4) {
        SetSocketErrorFromErrno();
        return false;
      }
    } else {
      pollfd polls[2] = {{fds[0], events[0], 0}, {fds[1], events[1], 0}};
      const int n = ::poll(polls, static_cast<nfds_t>(count), timeout);
      if (n < 0 && errno != EINTR) {
        SetSocketErrorFromErrno();
        return false;
      }
      r = n > 0 && polls[0].revents != 0 ? 0 : -1;
    }
    if (r == 0 && !entry.Closed()) {
      return true;
    }
  }
}

WaitLimit::WaitLimit(DWORD limitMs)
    : m_unbounded(limitMs == INFINITE),
      m_end(m_unbounded ? std::chrono::steady_clock::time_point{}
                        : std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs)) {}

DWORD WaitLimit::Left() const {
  const int left = LeftMs();
  return left < 0 ? INFINITE : static_cast<DWORD>(left);
}

DWORD WaitLimit::Share(std::size_t parts) const {
  const DWORD left = Left();
  if (left == INFINITE || parts <= 1) {
    return left;
  }
  return std::max<DWORD>(1, static_cast<DWORD>(left / parts));
}

int WaitLimit::LeftMs(int capMs) const {
  long long left = -1;
  if (!m_unbounded) {
    left = std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now()).count());
  }
  if (capMs >= 0 && (left < 0 || left > capMs)) {
    left = capMs;
  }
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace wirekit::detail
