// Two nodes of one process on two threads. The receiving node's callback
// writes a debug line to a control of the sending thread, while that thread
// is blocked in SendText because the receiver, inside its callback, reads
// nothing: the send's wait serves the debug line, the callback returns, the
// receiver reads on, and every text arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "NetTextHarness.h"
#include "support/OwnerWindows.h"
#include "support/Watchdog.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/window/Debug.h"

namespace wirekit::test {
namespace {

constexpr int kTexts = 16 * 1024;  // 16 MiB: more than both socket buffers hold
constexpr int kTextSize = 1000;

struct Receiver {
  std::atomic<int> texts{0};
  std::promise<int> port;

  static void OnText(CString strText, void* pUserData) {
    auto* self = static_cast<Receiver*>(pUserData);
    if (self->texts.fetch_add(1) == 0) {
      CDebug::TextOut(CString("first text of ") + CString(std::to_string(strText.GetLength()).c_str()));
    }
  }

  // The receiving thread: a listener, the node it accepts, and its loop.
  void Run() {
    CNetTextListener listener;
    std::unique_ptr<CNetTextNode> node;
    AcceptFunction accept = [&](CNetTextListener* l) {
      node = std::make_unique<CNetTextNode>(&Receiver::OnText, this);
      return node->Create(l);
    };
    port.set_value(ListenOn(listener, accept));
    MSG msg{};
    while (GetMessage(&msg, nullptr, 0, 0)) {
      DispatchMessage(&msg);
    }
  }
};

TEST(NetTextOwnerWait, BlockedSendServesTheDebugLineOfThePeersCallback) {
  OwnerWindows owner;
  ASSERT_TRUE(owner.Valid());
  Receiver receiver;
  std::future<int> port = receiver.port.get_future();
  DWORD receiverId = 0;
  std::promise<DWORD> id;
  std::thread thread([&] {
    id.set_value(GetCurrentThreadId());
    receiver.Run();
  });
  receiverId = id.get_future().get();
  const int listening = port.get();
  ASSERT_GT(listening, 0);

  CNetTextNode sender;
  ASSERT_EQ(sender.Create("127.0.0.1", listening), 1);
  const CString text(std::string(kTextSize, 't').c_str());
  int sent = 0;
  {
    Watchdog watchdog("SendText while the peer's callback writes to this thread's control");
    for (int i = 0; i < kTexts && sender.SendText(text) == 1; ++i) {
      ++sent;
    }
  }
  EXPECT_EQ(sent, kTexts);
  EXPECT_TRUE(WaitUntil([&] { return receiver.texts.load() == kTexts; }));
  EXPECT_EQ(owner.DebugText(), "first text of 1000\n");
  PostThreadMessage(receiverId, WM_QUIT, 0, 0);
  thread.join();
}

}  // namespace
}  // namespace wirekit::test
