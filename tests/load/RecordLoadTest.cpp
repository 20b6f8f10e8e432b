// 100 record streams at once: 100 receiving servers and 100 sending
// clients, every record checked byte for byte and in order. Then, with
// every worker connected and idle, the process costs about no processor
// time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "load/LoadSupport.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::test {
namespace {

constexpr int kPairs = 100;
constexpr int kRecords = 150;
constexpr int kRecordSize = 1500;

struct Pair {
  CNetStream receiver;
  CNetStream sender;
  int port = -1;
  int received = 0;
  int wrong = 0;
};

// A receiving server on a port the system picked.
bool Listen(Pair& pair) {
  pair.receiver.CreateServer(0, kRecordSize, 0, 0);
  pair.port = ListeningPort(pair.receiver);
  return pair.port > 0;
}

TEST(RecordLoad, HundredPairsAtOnceMoveEveryRecordWholeAndInOrder) {
  ASSERT_TRUE(RaiseOpenFileLimit(8 * kPairs + 100)) << "cannot raise the open-file limit";
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_TRUE(Listen(*pairs.back())) << "pair " << i;
  }
  for (auto& pair : pairs) {
    ASSERT_EQ(1, pair->sender.CreateClient("127.0.0.1", pair->port, kRecordSize, 1));
  }
  // Everything is queued at once: the token protocol paces each stream.
  for (int p = 0; p < kPairs; ++p) {
    for (int r = 0; r < kRecords; ++r) {
      const std::string record = LoadPattern(kRecordSize, static_cast<unsigned>(p), static_cast<unsigned>(r));
      ASSERT_EQ(1, pairs[static_cast<std::size_t>(p)]->sender.Send(record.data(), kRecordSize));
    }
  }
  std::vector<char> buffer(kRecordSize);
  const bool all = WaitUntil(
      [&] {
        int done = 0;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
          Pair& pair = *pairs[p];
          while (pair.receiver.Receive(buffer.data(), kRecordSize) == kRecordSize) {
            const std::string expected =
                LoadPattern(kRecordSize, static_cast<unsigned>(p), static_cast<unsigned>(pair.received));
            pair.wrong += std::string(buffer.data(), buffer.size()) == expected ? 0 : 1;
            ++pair.received;
          }
          done += pair.received >= kRecords ? 1 : 0;
        }
        return done == kPairs;
      },
      std::chrono::seconds(120));
  int received = 0;
  int wrong = 0;
  for (auto& pair : pairs) {
    received += pair->received;
    wrong += pair->wrong;
  }
  EXPECT_TRUE(all) << received << " of " << kPairs * kRecords << " records arrived";
  EXPECT_EQ(kPairs * kRecords, received) << "records arrived that were never sent";
  EXPECT_EQ(0, wrong) << "records that differ from the ones sent, or came out of order";
  // The last record of each stream is answered too.
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& pair : pairs) {
      if (pair->sender.GetUnansweredCount() != 0) {
        return false;
      }
    }
    return true;
  }));

  // Every sender now holds a token with nothing to send, every receiver
  // waits for a record: all idle.
  const auto idle = IdleCpu();
  RecordProperty("idle_cpu_us", static_cast<int>(idle.count()));
  EXPECT_LT(idle, kIdleCpuLimit) << kPairs << " idle record streams cost " << idle.count()
                                 << " us of processor time in a second";

  for (auto& pair : pairs) {
    pair->sender.Destroy();
    pair->receiver.Destroy();
  }
}

}  // namespace
}  // namespace wirekit::test
