// Event-stream deliveries under random chunking: a raw loopback peer sends
// the fuzzer's bytes to a CNetStream2 client in chunks of the fuzzer's
// choosing, sometimes waiting until a chunk has been delivered before the
// next goes, sometimes not, so that deliveries meet every split.
//
// Each OnReceive count is between 1 and the record size (no end is ever
// told on a connection that stays open), and the bytes delivered, put
// together, are exactly the bytes sent. Three streams of different record
// sizes (1, 13 and 5000 bytes) live for the whole run; the last byte of an
// input picks one.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/Failure.h"
#include "support/RunningLimit.h"
#include "wirekit/netstream2/NetStream2.h"

const char* const fuzz::kTarget = "net_event_delivery";

namespace {

using fuzz::Check;
using fuzz::CheckCall;

constexpr std::size_t kMaxInput = 64 * 1024;
// How long bytes that were sent may take to be delivered, in time that the
// process could run (see RunningLimit).
constexpr std::chrono::seconds kDeliveryLimit{5};

class Collector final : public wirekit::CNetStream2 {
 public:
  explicit Collector(wirekit::DWORD recordSize) : m_recordSize(static_cast<int>(recordSize)) {}
  ~Collector() override { Destroy(); }

  void OnReceive(wirekit::BYTE* pData, int nLength) override {
    Check(nLength >= 1, "an end (or a failure) told on a connection that is open");
    Check(nLength <= m_recordSize, "a delivery above the record size");
    {
      std::lock_guard lock(m_mutex);
      m_bytes.append(reinterpret_cast<const char*>(pData), static_cast<std::size_t>(nLength));
    }
    m_changed.notify_all();
  }
  void OnCommand(wirekit::UINT) override {}
  void OnRun() override {}

  // Waits until `count` bytes have come; then they are taken away.
  std::string Take(std::size_t count) {
    std::unique_lock lock(m_mutex);
    Check(WaitFor(lock, count), "bytes that were sent were not delivered");
    Check(m_bytes.size() == count, "more bytes delivered than were sent");
    std::string taken;
    taken.swap(m_bytes);
    return taken;
  }
  bool WaitDelivered(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return WaitFor(lock, count);
  }

 private:
  // Until `count` bytes have come, or the delivery limit is spent.
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::size_t count) {
    fuzz::RunningLimit left(kDeliveryLimit);
    const auto arrived = [&] { return m_bytes.size() >= count; };
    while (!m_changed.wait_for(lock, fuzz::RunningLimit::kLookEvery, arrived)) {
      if (!left.Left()) {
        return false;
      }
    }
    return true;
  }

  const int m_recordSize;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_bytes;
};

// One stream and the raw peer that feeds it.
class Pair {
 public:
  explicit Pair(wirekit::DWORD recordSize) : m_stream(recordSize) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CheckCall(listener >= 0, "cannot make the listening socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    CheckCall(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "cannot bind the listener");
    CheckCall(::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0,
              "cannot listen");
    fuzz::CheckLibrary(m_stream.Create("127.0.0.1", ntohs(addr.sin_port), 5000, recordSize) == 1,
                       "the stream did not connect");
    do {
      m_peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (m_peer < 0 && errno == EINTR);
    const int acceptError = errno;
    ::close(listener);
    if (m_peer < 0) {
      fuzz::FailCall("accept failed", acceptError);
    }
    const int one = 1;
    ::setsockopt(m_peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Pair() {
    m_stream.Destroy();
    ::close(m_peer);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  void Run(FuzzedDataProvider& input) {
    std::string sent;
    while (input.remaining_bytes() > 0 && sent.size() < kMaxInput) {
      const std::size_t size = input.ConsumeIntegralInRange<std::size_t>(1, 12000);
      const bool wait = input.ConsumeBool();
      const std::string chunk = input.ConsumeBytesAsString(size);
      Write(chunk);
      sent += chunk;
      if (wait) {
        Check(m_stream.WaitDelivered(sent.size()), "a chunk was not delivered");
      }
    }
    Check(m_stream.Take(sent.size()) == sent, "the bytes delivered differ from the bytes sent");
    // The stream sends nothing by itself. libFuzzer's time-out alarm
    // (SIGALRM, not restarting) makes even a poll that does not wait fail
    // with EINTR when it comes during the call: that is no answer.
    pollfd pfd{m_peer, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    CheckCall(ready >= 0, "poll of the peer failed");
    Check(ready == 0, "the stream sent or closed something by itself");
  }

 private:
  void Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(m_peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      CheckCall(n > 0, "send to the stream failed");
      done += static_cast<std::size_t>(n);
    }
  }

  Collector m_stream;
  int m_peer = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair pairs[] = {Pair(1), Pair(13), Pair(5000)};
  FuzzedDataProvider input(data, size);
  Pair& pair = pairs[input.ConsumeIntegralInRange<int>(0, 2)];
  pair.Run(input);
  return 0;
}
