// A server whose clients come and go: a connection whose end has been told
// holds nothing any more, neither its descriptor nor its record buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "RawPeer.h"
#include "Recorder.h"
#include "support/HeapBytes.h"
#include "support/Support.h"

namespace wirekit::test {
namespace {

// Ends told to OnReceive (a count of 0 or -1).
int EndsTold(const StreamLog& log) {
  return static_cast<int>(std::count_if(log.counts.begin(), log.counts.end(), [](int n) { return n <= 0; }));
}

TEST(NetStream2ConnectionRelease, ServerKeptEveryClosedConnectionUntilDestroy) {
  constexpr DWORD kRecordSize = 256 * 1024;
  constexpr int kWarmUp = 20;
  constexpr int kCycles = 300;
  Recorder server;
  const int port = ListenOnFreePort(server, kRecordSize);
  ASSERT_GT(port, 0);

  const auto cycle = [&](int i) {
    RawSocket client = ConnectLoopback(port);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(client.WriteAll("sixteen bytes!!!"));
    // Half end with an orderly close, half with a reset: both are an end.
    if (i % 2 == 0) {
      client.Close();
    } else {
      client.Reset();
    }
    ASSERT_TRUE(server.WaitFor([&](const StreamLog& log) { return EndsTold(log) == i + 1; }))
        << "the end of connection " << i << " was never told";
  };
  for (int i = 0; i < kWarmUp; ++i) {
    cycle(i);
  }
  const int descriptors = OpenDescriptorCount();
  const std::size_t heap = HeapBytes();
  for (int i = kWarmUp; i < kCycles; ++i) {
    cycle(i);
  }
  // The release of the last connection may follow its end by a moment.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= descriptors; }))
      << OpenDescriptorCount() - descriptors << " descriptors more after " << kCycles - kWarmUp << " cycles";
  EXPECT_TRUE(WaitUntil([&] { return HeapBytes() <= heap + kRecordSize; }))
      << (HeapBytes() - heap) / 1024 << " KiB more heap after " << kCycles - kWarmUp << " cycles";

  // The server still listens and serves.
  RawSocket last = ConnectLoopback(port);
  ASSERT_TRUE(last.Valid());
  ASSERT_TRUE(last.WriteAll("still serving"));
  EXPECT_TRUE(server.WaitFor([](const StreamLog& log) {
    return log.bytes.size() >= 13 && log.bytes.compare(log.bytes.size() - 13, 13, "still serving") == 0;
  }));
}

}  // namespace
}  // namespace wirekit::test
