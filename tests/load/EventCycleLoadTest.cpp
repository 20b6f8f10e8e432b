// One event-stream server and 100,000 short-lived clients, one after the
// other: connect, 16 bytes, close. Each end is told to the server once, and
// afterwards the connection holds nothing: descriptors and heap stay where
// they were after the first thousand. The clients end with a reset: an
// orderly close would leave each client's port in TIME_WAIT for a minute,
// and 100,000 of them would use up the machine's ephemeral ports (the
// event-stream tests cover the orderly end).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "load/LoadSupport.h"
#include "support/HeapBytes.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "wirekit/netstream2/NetStream2.h"

namespace wirekit::test {
namespace {

constexpr int kCycles = 100000;
constexpr int kWarmUp = 1000;
// Clients whose end the server may not have told yet before the next one
// connects, so that the listen backlog never fills.
constexpr int kAhead = 4;
constexpr DWORD kRecordSize = 64 * 1024;

class CountingServer final : public CNetStream2 {
 public:
  ~CountingServer() override { Destroy(); }
  void OnReceive(BYTE*, int nLength) override {
    if (nLength <= 0) {
      m_ends.fetch_add(1);
    } else {
      m_bytes.fetch_add(nLength);
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}

  int Ends() const { return m_ends.load(); }
  long long Bytes() const { return m_bytes.load(); }

 private:
  std::atomic<int> m_ends{0};
  std::atomic<long long> m_bytes{0};
};

// One client: connect, 16 bytes, then a reset (or an orderly close).
bool Cycle(int port, bool reset) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  SendAll(fd, "sixteen bytes!!!", 16);
  if (reset && fd >= 0) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

TEST(EventCycleLoad, HundredThousandShortClientsLeaveTheServerAsItWas) {
  CountingServer server;
  server.Create(0, 0, kRecordSize);  // 0 at once; the worker goes on listening
  const int port = ListeningPort(server);
  ASSERT_GT(port, 0) << "the server did not start listening";
  ASSERT_TRUE(Cycle(port, false));
  ASSERT_TRUE(WaitUntil([&] { return server.Ends() == 1; }));

  int descriptors = 0;
  std::size_t heap = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < kCycles; ++i) {
    if (i == kWarmUp) {
      ASSERT_TRUE(WaitUntil([&] { return server.Ends() == i; }));
      descriptors = OpenDescriptorCount();
      heap = HeapBytes();
    }
    ASSERT_TRUE(Cycle(port, true)) << "client " << i << " could not connect and send";
    ASSERT_TRUE(WaitUntil([&] { return server.Ends() >= i + 1 - kAhead; }))
        << "the server told " << server.Ends() << " ends for " << i + 1 << " clients";
  }
  ASSERT_TRUE(WaitUntil([&] { return server.Ends() == kCycles; }))
      << server.Ends() << " ends told for " << kCycles << " clients";
  const auto spent = std::chrono::steady_clock::now() - start;
  RecordProperty("cycles_per_second",
                 static_cast<int>(kCycles / std::chrono::duration<double>(spent).count()));

  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= descriptors; }))
      << OpenDescriptorCount() - descriptors << " more descriptors after " << kCycles - kWarmUp << " clients";
  const auto grown = [&] { return HeapBytes() > heap ? HeapBytes() - heap : 0; };
  constexpr std::size_t kSlack = 256 * 1024;
  EXPECT_TRUE(WaitUntil([&] { return grown() < kSlack; }))
      << grown() / 1024 << " KiB more heap after " << kCycles - kWarmUp << " clients";
  RecordProperty("heap_growth_bytes", static_cast<int>(grown()));
  // A reset may drop the bytes it overtook, never add any.
  EXPECT_LE(server.Bytes(), 16LL * kCycles);
  server.Destroy();
}

}  // namespace
}  // namespace wirekit::test
