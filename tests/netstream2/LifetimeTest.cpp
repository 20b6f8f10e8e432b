// Ending a worker: no callback after Destroy whatever the worker was doing,
// Destroy from inside a callback, Send from other threads while the worker
// replaces and releases connections, and a worker whose window fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RawPeer.h"
#include "Recorder.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit::test {
namespace {

const DWORD kPatienceMs = static_cast<DWORD>(kPatience.count());

bool ThreadEnded(DWORD id) {
  return WaitUntil([id] { return !PostThreadMessage(id, WM_NULL, 0, 0); });
}

// Destroys `stream` and checks that no callback came after it returned,
// until its thread has ended.
void DestroyAndExpectSilence(Recorder& stream) {
  const DWORD id = stream.GetThreadID();
  ASSERT_NE(id, 0u);
  stream.Destroy();
  const int callbacks = stream.Snapshot().callbacks;
  EXPECT_TRUE(ThreadEnded(id));
  EXPECT_EQ(stream.Snapshot().callbacks, callbacks);
}

struct LoopCase {
  const char* name;
  int interval;
};

class NetStream2DestroyWhileLooping : public ::testing::TestWithParam<LoopCase> {};

TEST_P(NetStream2DestroyWhileLooping, EndsTheLoopAndNoCallbackFollows) {
  Recorder server;
  const int port = ListenOnFreePort(server, 4);
  ASSERT_GT(port, 0);
  RawSocket client = ConnectLoopback(port);
  ASSERT_TRUE(client.Valid());
  server.Run(GetParam().interval);
  ASSERT_TRUE(server.WaitFor([](const StreamLog& log) { return !log.runs.empty(); }));
  // Queued behind the loop: none of it may be delivered once Destroy returns.
  ASSERT_TRUE(client.WriteAll("held"));
  ASSERT_TRUE(PostThreadMessage(server.GetThreadID(), WM_NETSTREAM2_USER1, 1, 1));
  DestroyAndExpectSilence(server);  // no Stop first: Destroy ends the loop itself
  const StreamLog log = server.Snapshot();
  EXPECT_TRUE(log.users.empty());
  EXPECT_TRUE(log.bytes.empty());
}

// A pause far beyond the test's patience shows that Destroy cuts it short.
INSTANTIATE_TEST_SUITE_P(Cases, NetStream2DestroyWhileLooping,
                         ::testing::Values(LoopCase{"BackToBack", 0}, LoopCase{"LongPause", 100000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetStream2Destroy, WhileConnectingEndsTheAttemptAndNoCallbackFollows) {
  // A listener whose backlog is full drops further SYNs, so a connect to it
  // stays pending.
  int port = -1;
  RawSocket listener = ListenLoopback(0, &port);
  ASSERT_TRUE(listener.Valid());
  RawSocket filler = ConnectLoopback(port);
  ASSERT_TRUE(filler.Valid());

  Recorder client;
  ASSERT_EQ(client.Create("127.0.0.1", port, 200, 4), 0);  // still connecting
  ASSERT_TRUE(PostThreadMessage(client.GetThreadID(), WM_NETSTREAM2_USER1, 1, 1));
  DestroyAndExpectSilence(client);
  EXPECT_TRUE(client.Snapshot().users.empty());
}

TEST(NetStream2Destroy, WhileACallbackIsBlockedInSendReturnsAfterThatCallback) {
  constexpr DWORD kRecord = 1 << 20;
  int port = -1;
  RawSocket listener = ListenLoopback(5, &port);
  ASSERT_TRUE(listener.Valid());
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  std::atomic<int> sent{0};
  std::vector<char> record(kRecord, 'x');
  Recorder client;
  client.onUser1 = [&](UINT, long) {
    entered = true;
    while (client.Send(record.data()) == 1) {
      ++sent;
    }  // the peer never reads: this blocks once the buffers are full
    left = true;
  };
  ASSERT_EQ(client.Create("127.0.0.1", port, kPatienceMs, kRecord), 1);
  RawSocket peer = AcceptWithin(listener, kPatience);
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(PostThreadMessage(client.GetThreadID(), WM_NETSTREAM2_USER1, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  ASSERT_TRUE(PostThreadMessage(client.GetThreadID(), WM_NETSTREAM2_USER2, 5, 5));  // queued behind
  DestroyAndExpectSilence(client);
  EXPECT_GT(sent.load(), 0);
  EXPECT_TRUE(left.load());  // the send failed and the callback ended before Destroy returned
  EXPECT_EQ(client.Snapshot().users.size(), 1u);
}

TEST(NetStream2Destroy, FromInsideACallbackDoesNotDeadlockAndTheObjectIsReusable) {
  Recorder server;
  std::atomic<bool> destroyed{false};
  server.onUser1 = [&](UINT, long) {
    server.Destroy();
    destroyed = true;
  };
  ASSERT_GT(ListenOnFreePort(server, 4), 0);
  const DWORD id = server.GetThreadID();
  ASSERT_TRUE(PostThreadMessage(id, WM_NETSTREAM2_USER1, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  EXPECT_EQ(server.GetThreadID(), 0u);
  EXPECT_TRUE(ThreadEnded(id));

  server.onUser1 = nullptr;
  const int port = ListenOnFreePort(server, 4);
  ASSERT_GT(port, 0);
  RawSocket client = ConnectLoopback(port);
  ASSERT_TRUE(client.WriteAll("back"));
  EXPECT_TRUE(server.WaitFor([](const StreamLog& log) { return log.bytes == "back"; }));
}

TEST(NetStream2Send, FromAnotherThreadWhileConnectionsAreReplacedAndReleased) {
  constexpr DWORD kRecord = 64 * 1024;
  Recorder server;
  const int port = ListenOnFreePort(server, kRecord);
  ASSERT_GT(port, 0);
  std::vector<RawSocket> peers;
  const std::string hello(kRecord, 'h');
  auto connectOne = [&] {
    peers.push_back(ConnectLoopback(port));
    ASSERT_TRUE(peers.back().WriteAll(hello));
    const std::size_t want = hello.size() * peers.size();
    ASSERT_TRUE(server.WaitFor([&](const StreamLog& log) { return log.bytes.size() == want; }));
  };
  connectOne();

  // The peers never read: sends block once their buffers are full, until the
  // close request releases the connection under them.
  std::atomic<bool> sawZero{false};
  std::atomic<int> ones{0};
  std::thread sender([&] {
    const std::vector<char> record(kRecord, 's');
    while (!sawZero) {
      if (server.Send(record.data()) == 1) {
        ++ones;
      } else {
        sawZero = true;
      }
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return ones.load() > 0 || sawZero.load(); }));
  connectOne();
  connectOne();
  ASSERT_TRUE(PostThreadMessage(server.GetThreadID(), WM_NETSTREAM2_CLOSE, 0, 0));
  EXPECT_TRUE(WaitUntil([&] { return sawZero.load(); }));
  sender.join();
  for (RawSocket& peer : peers) {
    EXPECT_TRUE(peer.SeesEnd(kPatience));
  }
}

TEST(NetStream2Destroy, ReleasesEveryConnectionItAcceptedAndNothingLeaks) {
  auto serveTwoClients = [](Recorder& server) {
    const int port = ListenOnFreePort(server, 4);
    ASSERT_GT(port, 0);
    for (const char* text : {"one!", "two!"}) {
      RawSocket client = ConnectLoopback(port);
      ASSERT_TRUE(client.WriteAll(text));
      ASSERT_TRUE(server.WaitFor([&](const StreamLog& log) { return log.bytes.find(text) != std::string::npos; }));
    }
    const DWORD id = server.GetThreadID();
    server.Destroy();
    ASSERT_TRUE(ThreadEnded(id));
  };
  {
    Recorder warmUp;  // whatever the process sets up once is not a leak
    serveTwoClients(warmUp);
  }
  const int before = OpenDescriptorCount();
  Recorder server;
  serveTwoClients(server);
  // At most: the layer releases what ended threads leave behind lazily, so
  // earlier tests' remains may go meanwhile; a leak stays above.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= before; }))
      << OpenDescriptorCount() << " open, " << before << " before";
}

// A window procedure that refuses every window: with its class registered
// under the worker's class name first, the worker's hidden window fails.
LRESULT RefuseEveryWindow(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_NCCREATE) {
    return FALSE;
  }
  return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

TEST(NetStream2DeathTest, HiddenWindowThatCannotBeMadeFailsCreate) {
  // The class stays registered for the process, so this runs in a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WNDCLASSEX wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &RefuseEveryWindow;
        wc.lpszClassName = "NetStream";
        if (RegisterClassEx(&wc) == 0) {
          std::_Exit(2);
        }
        Recorder server;
        const int result = server.Create(0, 0, 4);
        const DWORD id = server.GetThreadID();
        std::_Exit(result == 0 && id == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wirekit::test
