// What text nodes hold on to: a thread that a peer which never reads could
// block for good, and read-ahead memory after a burst.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTextHarness.h"
#include "faults/OwnerLoop.h"
#include "support/HeapBytes.h"
#include "support/Support.h"
#include "support/TextEchoServer.h"

namespace wirekit::test {
namespace {

using namespace std::chrono_literals;

TEST(NetTextResource, PeerThatNeverReadsFrozeItsThread) {
  TextEchoServer server;
  OwnerLoop loop([&] {
    server.peers.clear();
    server.listener.Destroy();
  });
  int port = 0;
  ASSERT_TRUE(loop.Run([&] { port = ListenOn(server.listener, &TextEchoServer::Accept, &server); }, kPatience));
  ASSERT_NE(port, 0);

  // A peer with a small receive window that never reads.
  RawPeer silent;
  const int small = 4096;
  ::setsockopt(silent.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(silent.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return server.accepted.load() == 1; }));

  // The loop thread sends to it until a send fails.
  constexpr DWORD kSendTimeout = 300;
  std::atomic<bool> sendFailed{false};
  std::atomic<long long> failedAfterMs{-1};
  std::atomic<bool> closed{false};
  loop.Post([&] {
    CNetTextNode& node = *server.peers.front()->node;
    node.SetSendTimeout(kSendTimeout);
    const CString text(std::string(64 * 1024, 'x').c_str());
    for (int i = 0; i < 1000; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (node.SendText(text) != 1) {
        failedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count();
        closed = node.m_hSocket == INVALID_SOCKET;
        sendFailed = true;
        return;
      }
    }
  });

  // Another peer of the same thread is served all the same.
  RawPeer other;
  ASSERT_TRUE(other.Connect(port));
  ASSERT_TRUE(other.Send(std::string("hello", 6)));
  const std::string echo = other.Read(6);
  EXPECT_EQ(echo, std::string("hello", 6)) << "a peer that never reads froze the thread of every other connection";
  EXPECT_TRUE(WaitUntil([&] { return sendFailed.load(); })) << "the send to the peer that never reads never failed";
  EXPECT_GE(failedAfterMs.load(), static_cast<long long>(kSendTimeout) - 50);
  EXPECT_LT(failedAfterMs.load(), 5000);
  EXPECT_TRUE(closed.load()) << "a send that timed out left its connection open";
  silent.Reset();  // frees a thread that is still stuck, so the test can end
  loop.Quit();
}

TEST(NetTextResource, NodeKeptItsReadAheadAfterABurst) {
  constexpr int kNodes = 40;
  constexpr std::size_t kBurst = 128 * 1024;
  constexpr std::size_t kText = 1000;
  Server server;
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kNodes; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(peers.back()->Connect(server.Port()));
    ASSERT_TRUE(server.AwaitPeers(peers.size()));  // this thread accepts; the backlog is short
  }
  std::string burst;
  while (burst.size() + kText + 1 <= kBurst) {
    burst.append(kText, 'b');
    burst.push_back('\0');
  }
  const std::size_t texts = burst.size() / (kText + 1);
  // Sent from a thread of their own: this thread runs the nodes meanwhile.
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (auto& peer : peers) {
      if (peer->Send(burst)) {
        sent.fetch_add(1);
      }
    }
  });
  const bool delivered = PumpUntil([&] {
    for (auto& peer : server.Peers()) {
      if (peer->inbox.texts.size() < texts) {
        return false;
      }
    }
    return true;
  });
  sender.join();
  ASSERT_EQ(sent.load(), kNodes);
  ASSERT_TRUE(delivered);
  for (auto& peer : server.Peers()) {
    std::vector<std::string>().swap(peer->inbox.texts);
  }
  const std::size_t afterBurst = HeapBytes();
  // Idle connections give their read-ahead back after a while.
  const std::size_t expectedDrop = kNodes * 32 * 1024;
  const bool dropped = PumpUntil([&] { return HeapBytes() + expectedDrop <= afterBurst; });
  const long long kept = static_cast<long long>(afterBurst) - static_cast<long long>(HeapBytes());
  RecordProperty("heap_given_back_bytes", static_cast<int>(kept));
  EXPECT_TRUE(dropped) << kNodes << " idle nodes gave back only " << kept / 1024 << " KiB after a burst";

  // They still receive.
  ASSERT_TRUE(peers.front()->Send(std::string("again", 6)));
  EXPECT_TRUE(PumpUntil([&] { return !server.At(0).inbox.texts.empty(); }));
}

}  // namespace
}  // namespace wirekit::test
