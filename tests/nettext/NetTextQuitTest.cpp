// A quit request (WM_QUIT waiting in the owner thread's queue) is for the
// application's own loop: the node's blocking calls are not cut short by
// it, so no message is torn on the wire, and the request stays queued.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "NetTextHarness.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {
namespace {

constexpr std::size_t kLargeText = 8 * 1024 * 1024;

// Takes the quit request that the test posted; false when it is gone.
bool TakeQuitRequest() {
  MSG msg{};
  return PeekMessage(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
}

TEST(NetTextQuit, ConnectWithAQuitRequestPendingSucceeds) {
  RawPeer listener;
  const int port = listener.Listen();
  ASSERT_GT(port, 0);
  PostQuitMessage(0);
  CNetTextNode node;
  EXPECT_EQ(node.Create("127.0.0.1", port), 1) << "error " << WSAGetLastError();
  EXPECT_NE(listener.Accept(), nullptr);
  EXPECT_TRUE(TakeQuitRequest());
}

TEST(NetTextQuit, LargeSendTextWithAQuitRequestPendingSendsEverything) {
  RawPeer listener;
  const int port = listener.Listen();
  ASSERT_GT(port, 0);
  CNetTextNode node;
  ASSERT_EQ(node.Create("127.0.0.1", port), 1);
  std::unique_ptr<RawPeer> peer = listener.Accept();
  ASSERT_NE(peer, nullptr);
  std::string text(kLargeText, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  std::string received;
  std::thread reader([&] { received = peer->Read(kLargeText + 1); });
  PostQuitMessage(0);
  EXPECT_EQ(node.SendText(CString(text.c_str())), 1) << "error " << WSAGetLastError();
  reader.join();
  ASSERT_EQ(received.size(), kLargeText + 1);
  EXPECT_EQ(received.back(), '\0');
  received.pop_back();
  EXPECT_TRUE(received == text);
  EXPECT_TRUE(TakeQuitRequest());
}

}  // namespace
}  // namespace wirekit::test
