// 100 event streams at once: 100 servers and 100 clients, both ends
// sending records and checking every byte they get, in order. Then, with
// every worker connected and idle, the process costs about no processor
// time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "load/LoadSupport.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {
namespace {

constexpr int kPairs = 100;
constexpr int kRecords = 100;
constexpr DWORD kRecordSize = 3000;

// One end: sends its records from a user message (on its worker, where
// the stream means sends to be made) and checks what arrives against the
// other end's records, byte by byte as it comes.
class End final : public CNetStream2 {
 public:
  End(unsigned sendSeed, unsigned receiveSeed) : m_sendSeed(sendSeed), m_receiveSeed(receiveSeed) {}
  ~End() override { Destroy(); }

  void OnReceive(BYTE* pData, int nLength) override {
    if (nLength <= 0 || nLength > static_cast<int>(kRecordSize)) {
      m_wrong.fetch_add(1);
      return;
    }
    std::lock_guard lock(m_mutex);
    for (int i = 0; i < nLength; ++i) {
      const std::size_t at = m_received % kRecordSize;
      if (at == 0) {
        m_expected = LoadPattern(kRecordSize, m_receiveSeed, static_cast<unsigned>(m_received / kRecordSize));
      }
      if (static_cast<char>(pData[i]) != m_expected[at]) {
        m_wrong.fetch_add(1);
      }
      ++m_received;
    }
    m_receivedAtomic.store(m_received);
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}
  void OnMsgUser1(UINT wParam, long) override {
    const std::string record = LoadPattern(kRecordSize, m_sendSeed, static_cast<unsigned>(wParam));
    if (Send(record.data()) != 1) {
      m_failedSends.fetch_add(1);
    }
  }

  std::size_t Received() const { return m_receivedAtomic.load(); }
  int Wrong() const { return m_wrong.load(); }
  int FailedSends() const { return m_failedSends.load(); }

 private:
  const unsigned m_sendSeed;
  const unsigned m_receiveSeed;
  std::mutex m_mutex;
  std::size_t m_received = 0;  // under m_mutex
  std::string m_expected;      // under m_mutex
  std::atomic<std::size_t> m_receivedAtomic{0};
  std::atomic<int> m_wrong{0};
  std::atomic<int> m_failedSends{0};
};

struct Pair {
  explicit Pair(unsigned i) : server(2 * i, 2 * i + 1), client(2 * i + 1, 2 * i) {}
  End server;
  End client;
};

// A server listening on a port the system picked (a time-out of 0 returns
// at once and the worker goes on listening) and a client connected to it.
bool Connect(Pair& pair) {
  pair.server.Create(0, 0, kRecordSize);
  const int port = ListeningPort(pair.server);
  return port > 0 && pair.client.Create("127.0.0.1", port, 5000, kRecordSize) == 1;
}

TEST(EventLoad, HundredPairsAtOnceDeliverEveryByteInOrder) {
  ASSERT_TRUE(RaiseOpenFileLimit(10 * kPairs + 100)) << "cannot raise the open-file limit";
  std::vector<std::unique_ptr<Pair>> pairs;
  for (unsigned i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>(i));
    ASSERT_TRUE(Connect(*pairs.back())) << "pair " << i;
  }
  // A server's Create gave up at once, so whether it has accepted shows only
  // in what it receives; the client's first record tells it.
  for (auto& pair : pairs) {
    for (int r = 0; r < kRecords; ++r) {
      ASSERT_TRUE(PostThreadMessage(pair->client.GetThreadID(), WM_NETSTREAM2_USER1, static_cast<WPARAM>(r), 0));
    }
  }
  const auto total = static_cast<std::size_t>(kRecords) * kRecordSize;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& pair : pairs) {
          if (pair->server.Received() < total) {
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(120)));
  for (auto& pair : pairs) {
    for (int r = 0; r < kRecords; ++r) {
      ASSERT_TRUE(PostThreadMessage(pair->server.GetThreadID(), WM_NETSTREAM2_USER1, static_cast<WPARAM>(r), 0));
    }
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto& pair : pairs) {
          if (pair->client.Received() < total) {
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(120)));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Pair& pair = *pairs[i];
    EXPECT_EQ(total, pair.server.Received()) << "pair " << i;
    EXPECT_EQ(total, pair.client.Received()) << "pair " << i;
    EXPECT_EQ(0, pair.server.Wrong() + pair.client.Wrong()) << "pair " << i << ": wrong bytes or counts";
    EXPECT_EQ(0, pair.server.FailedSends() + pair.client.FailedSends()) << "pair " << i;
  }

  const auto idle = IdleCpu();
  RecordProperty("idle_cpu_us", static_cast<int>(idle.count()));
  EXPECT_LT(idle, kIdleCpuLimit) << 2 * kPairs << " idle event streams cost " << idle.count()
                                 << " us of processor time in a second";

  for (auto& pair : pairs) {
    pair->client.Destroy();
    pair->server.Destroy();
  }
}

}  // namespace
}  // namespace wirekit::test
