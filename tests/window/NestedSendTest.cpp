// Sends made from inside handlers: a thread that waits for its own send
// serves the messages sent to it, however deep in handlers the send began.
// Thread A asks a window of thread B a question whose answer needs a window
// of A again; A must answer it while it waits.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "LoopThread.h"
#include "support/OwnerWindows.h"
#include "support/Support.h"
#include "support/Watchdog.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit {
namespace {

using test::kPatience;
using test::LoopThread;

// Answers with the id of the thread that handled it.
constexpr UINT kWhoAnswers = WM_USER + 11;
// Sends kWhoAnswers to the window in wParam; answers with its result.
constexpr UINT kAskBack = WM_USER + 12;
// Sends kAskBack(lParam) to the window in wParam; answers with its result.
constexpr UINT kAskAround = WM_USER + 13;
// As kAskAround, posted: the answer goes to g_answer.
constexpr UINT kAskAroundPosted = WM_USER + 14;

std::atomic<LRESULT> g_answer{0};
std::atomic<bool> g_answered{false};

void Answer(LRESULT r) {
  g_answer = r;
  g_answered = true;
}

LRESULT NestedProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case kWhoAnswers:
      return static_cast<LRESULT>(GetCurrentThreadId());
    case kAskBack:
      return SendMessage(reinterpret_cast<HWND>(w), kWhoAnswers, 0, 0);
    case kAskAround:
      return SendMessage(reinterpret_cast<HWND>(w), kAskBack, static_cast<WPARAM>(l), 0);
    case kAskAroundPosted:
      Answer(SendMessage(reinterpret_cast<HWND>(w), kAskBack, static_cast<WPARAM>(l), 0));
      return 0;
    default:
      return DefWindowProc(h, m, w, l);
  }
}

HWND MakeNestedWindow() { return test::MakeTestWindow("NestedSend", &NestedProc); }

// A listener whose accept notice asks B's window around: the send starts
// inside a handler that the loop called directly.
class AskingListener : public CAsyncSocket {
 public:
  AskingListener(HWND other, HWND mine) : m_other(other), m_mine(mine) {}
  void OnAccept(int) override { Answer(SendMessage(m_other, kAskBack, reinterpret_cast<WPARAM>(m_mine), 0)); }

 private:
  HWND m_other;
  HWND m_mine;
};

int ConnectTo(UINT port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

enum class Start { kSocketNotice, kPostedMessage, kSentByAThirdThread };

struct Shape {
  const char* name;
  Start start;
};

void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

class NestedSend : public ::testing::TestWithParam<Shape> {};

TEST_P(NestedSend, TheWaitingSenderServesTheAnswerThatNeedsIt) {
  LoopThread a;
  LoopThread b;
  const HWND wa = a.Run([] { return MakeNestedWindow(); });
  const HWND wb = b.Run([] { return MakeNestedWindow(); });
  ASSERT_NE(wa, nullptr);
  ASSERT_NE(wb, nullptr);
  g_answered = false;
  g_answer = 0;
  std::unique_ptr<AskingListener> listener;
  int client = -1;
  {
    test::Watchdog watchdog(std::string("a send started from ") + GetParam().name);
    switch (GetParam().start) {
      case Start::kSocketNotice: {
        UINT port = 0;
        a.Run([&] {
          listener = std::make_unique<AskingListener>(wb, wa);
          CString address;
          ASSERT_TRUE(listener->Create(0, SOCK_STREAM, FD_ACCEPT, "127.0.0.1"));
          ASSERT_TRUE(listener->Listen());
          ASSERT_TRUE(listener->GetSockName(address, port));
        });
        client = ConnectTo(port);
        break;
      }
      case Start::kPostedMessage:
        ASSERT_TRUE(PostMessage(wa, kAskAroundPosted, reinterpret_cast<WPARAM>(wb), reinterpret_cast<LPARAM>(wa)));
        break;
      case Start::kSentByAThirdThread:
        Answer(SendMessage(wa, kAskAround, reinterpret_cast<WPARAM>(wb), reinterpret_cast<LPARAM>(wa)));
        break;
    }
    EXPECT_TRUE(test::WaitUntil([] { return g_answered.load(); }));
  }
  EXPECT_EQ(static_cast<DWORD>(g_answer.load()), a.Id());
  a.Run([&] {
    listener.reset();
    DestroyWindow(wa);
  });
  b.Run([&] { DestroyWindow(wb); });
  if (client >= 0) {
    ::close(client);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, NestedSend,
                         ::testing::Values(Shape{"SocketNotice", Start::kSocketNotice},
                                           Shape{"PostedMessage", Start::kPostedMessage},
                                           Shape{"SentByAThirdThread", Start::kSentByAThirdThread}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirekit
