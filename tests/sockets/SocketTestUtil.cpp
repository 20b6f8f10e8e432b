/*
 * Supplies the plain POSIX side of the socket tests together with their timing and leak helpers.
 * The raw functions hand descriptors around in move-only Fd owners and report failure by value, as
 * an empty Fd, -1 or a short string, so the caller has to check. RunLoopPasses and MessageThread
 * both drive GetMessage with private message numbers, one to mark the end of a pass and one to
 * carry work to another thread. LeakCheck takes its counts when constructed, so it must exist
 * before a test opens anything and be verified after everything is closed.
 */
#include "support/Support.h"
#include "SocketTestUtil.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit::test {

namespace {

// RunLoopPasses discards whatever it reads before this marker, and MessageThread::Main casts the
// lParam of the other number to a pointer, so neither value may be shared with another message.
constexpr UINT kPassMessage = WM_USER + 0x300;
constexpr UINT kRunMessage = WM_USER + 0x301;

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Binding to port 0 makes the system choose a free port, which getsockname then reads back. On
// failure *port is left as it was.
Fd BoundSocket(int* port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddress(0);
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fd();
  }
  socklen_t length = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length);
  *port = ntohs(addr.sin_port);
  return fd;
}

struct RunRequest {
  const std::function<void()>* work;
  HANDLE done;
};

}  // namespace

// The descriptor already held is closed before the new one is taken. Without the self check, Close
// would set m_fd to -1 and Release would then hand back that -1, losing the socket.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.Release();
  }
  return *this;
}

// Resetting to -1 makes a second Close, or the destructor after it, do nothing. Closing the same
// number twice could hit an unrelated descriptor that has since been given that number.
void Fd::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

Fd RawListen(int* port, int backlog) {
  Fd fd = BoundSocket(port);
  if (!fd.Valid() || ::listen(fd.Get(), backlog) != 0) {
    return Fd();
  }
  return fd;
}

Fd RawBoundNotListening(int* port) { return BoundSocket(port); }

// The connection completes once the kernel has queued it at the listener, so one thread can call
// this first and RawAccept afterwards.
Fd RawConnect(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = LoopbackAddress(port);
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fd();
  }
  return fd;
}

Fd RawListenV6(int* port, int backlog) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.Get(), backlog) != 0) {
    return Fd();
  }
  *port = RawLocalPort(fd.Get());
  return fd;
}

Fd RawConnectV6(int port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fd();
  }
  return fd;
}

// Really binds and listens instead of looking at settings, so a kernel without IPv6 and a host
// without the ::1 address both give a reason. The probe socket closes on return.
std::string WhyNoIPv6Loopback() {
  int port = 0;
  errno = 0;
  const Fd probe = RawListenV6(&port);
  return probe.Valid() ? std::string() : std::string("cannot listen on ::1: ") + std::strerror(errno);
}

int RawLocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return -1;
  }
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// Blocks until a connection is there. Only an interrupting signal is retried; another error comes
// back as an Fd that is not Valid.
Fd RawAccept(int listening) {
  int fd = -1;
  do {
    fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

bool RawSendAll(int fd, const void* data, std::size_t size) { return test::SendAll(fd, data, size); }

// The buffer starts at full size and is cut to what arrived, so a result shorter than `size` means
// the peer closed or recv failed.
std::string RawReceive(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The linger option has to be set before the close it affects. Closing through the Fd also empties
// it, so the caller's destructor does not close again.
void RawReset(Fd& fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  fd.Close();
}

void RawSetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void RawSetReceiveBuffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void RawSetSendBuffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

int CurrentTid() { return static_cast<int>(::gettid()); }

// A thread name may itself contain spaces or parentheses, as in "12 (a) b) S 1", which is why the
// search runs from the end. A file that cannot be opened counts as not sleeping.
bool WaitUntilSleeping(int tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  return WaitUntil([&] {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
      return false;
    }
    // The array is zeroed and one byte is held back from fread, so strrchr always meets a
    // terminator.
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // "tid (name) S ...": the state follows the last ')'.
    const char* close = std::strrchr(text, ')');
    return n > 0 && close != nullptr && close[1] == ' ' && close[2] == 'S';
  });
}

// Messages read before the marker are dropped, not dispatched. It has to run on the thread whose
// sockets are being observed.
void RunLoopPasses(int passes) {
  const DWORD self = GetCurrentThreadId();
  for (int i = 0; i < passes; ++i) {
    PostThreadMessage(self, kPassMessage, 0, 0);
    MSG msg{};
    while (GetMessage(&msg, nullptr, 0, 0) && msg.message != kPassMessage) {
    }
  }
}

// The thread starts in the constructor body, after the members are initialised, because Main reads
// m_body through `this` at once.
MessageThread::MessageThread(std::function<void()> body) : m_body(std::move(body)) {
  m_thread = CreateThread(nullptr, 0, &MessageThread::Main, this, 0, &m_id);
}

// A Join that timed out leaves m_joined false, so the thread is told to quit and waited for again
// here. The handle goes last because Join waits on it.
MessageThread::~MessageThread() {
  if (!m_joined) {
    Quit();
    Join();
  }
  CloseHandle(m_thread);
}

DWORD MessageThread::Main(LPVOID p) {
  auto* self = static_cast<MessageThread*>(p);
  if (self->m_body) {
    self->m_body();
  }
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    if (msg.message == kRunMessage) {
      auto* request = reinterpret_cast<RunRequest*>(msg.lParam);
      (*request->work)();
      // The request belongs to the stack frame of Run, which may return as soon as the event is
      // set, so nothing may touch it after this call.
      SetEvent(request->done);
    }
  }
  return 0;
}

// Call it from a different thread: the loop's own thread would be waiting for work that only it
// can do.
bool MessageThread::Run(const std::function<void()>& work) {
  HANDLE done = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  RunRequest request{&work, done};
  bool ran = PostThreadMessage(m_id, kRunMessage, 0, reinterpret_cast<LPARAM>(&request)) &&
             WaitForSingleObject(done, static_cast<DWORD>(kPatience.count())) == WAIT_OBJECT_0;
  CloseHandle(done);
  return ran;
}

void MessageThread::Quit() { PostThreadMessage(m_id, WM_QUIT, 0, 0); }

bool MessageThread::Join(std::chrono::milliseconds limit) {
  m_joined = WaitForSingleObject(m_thread, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  return m_joined;
}

namespace {
// What each open descriptor is, for the message of a failed check.
std::string DescribeDescriptors() {
  // readlink fails for numbers that are not open, which skips them, and it opens nothing itself,
  // so the listing does not disturb what it describes.
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      out += "\n  " + std::to_string(fd) + " -> " + std::string(target, static_cast<std::size_t>(n));
    }
  }
  return out;
}
}  // namespace

LeakCheck::LeakCheck() {
  // The test thread's own queue holds descriptors for the life of the
  // thread; make it before counting.
  detail::ThreadQueue::Current();
  m_descriptors = OpenDescriptorCount();
  m_sockets = detail::OpenSocketCount();
}

void LeakCheck::Verify() const {
  // Threads that a test ended may still be releasing their queues.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= m_descriptors; }))
      << "open descriptors: " << OpenDescriptorCount() << " before: " << m_descriptors << DescribeDescriptors();
  EXPECT_EQ(detail::OpenSocketCount(), m_sockets);
}

// The same size and seed give the same bytes. Unsigned arithmetic wraps, and the top byte is used
// because the low bits of such a generator repeat quickly. With seed 0, x starts at 1, becomes
// 1103527590, and the first byte is 65, 'A'.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace wirekit::test
