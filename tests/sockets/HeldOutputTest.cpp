// Output held back while the loop works (MSG_PUSH_WHEN_IDLE): small sends
// made by handlers of the owner's loop wait for the rest of that work and
// leave together once the loop runs out of it, or before the thread waits
// or sleeps; a send anywhere else goes as it always did. What the kernel
// still holds unsent is read with SIOCOUTQNSD.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ProbeConnection.h"
#include "SocketProbe.h"
#include "SocketTestUtil.h"
#include "support/OwnerWindows.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit {
namespace {

using test::AsyncProbe;
using Connection = test::ProbeConnection;

constexpr char kPiece[] = "a small unit";
constexpr int kPieceBytes = sizeof kPiece - 1;
constexpr int kPieces = 3;

// Bytes the kernel has of this socket's output and has not sent yet.
int Unsent(const CAsyncSocket& socket) {
  int n = -1;
  ::ioctl(detail::NativeDescriptor(socket.m_hSocket), SIOCOUTQNSD, &n);
  return n;
}

void SendPieces(CAsyncSocket& socket) {
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_EQ(socket.Send(kPiece, kPieceBytes, MSG_PUSH_WHEN_IDLE), kPieceBytes);
  }
}

std::string AllPieces() {
  std::string all;
  for (int i = 0; i < kPieces; ++i) {
    all += kPiece;
  }
  return all;
}

class HeldOutput : public ::testing::Test {
 protected:
  void TearDown() override { m_leaks.Verify(); }
  test::LeakCheck m_leaks;
};

// Sends a byte to the socket and runs the loop until its read notice has
// run `onReceive` (after taking the byte).
void NoticeRuns(Connection& c, const std::function<void(AsyncProbe&)>& onReceive) {
  c.socket->onReceive = [&](AsyncProbe& s, int) {
    s.Drain();
    onReceive(s);
  };
  ASSERT_TRUE(test::RawSendAll(c.peer.Get(), "x", 1));
  ASSERT_TRUE(test::PumpUntil([&] { return c.socket->receives.load() >= 1; }));
}

TEST_F(HeldOutput, SendsOfAHandlerLeaveTogetherWhenThePassEnds) {
  Connection c;
  ASSERT_TRUE(c.Open());
  int unsentInHandler = -1;
  NoticeRuns(c, [&](AsyncProbe& s) {
    SendPieces(s);
    unsentInHandler = Unsent(s);
  });
  EXPECT_EQ(unsentInHandler, kPieces * kPieceBytes);  // held while the handler ran
  EXPECT_EQ(Unsent(*c.socket), 0);
  EXPECT_EQ(test::RawReceive(c.peer.Get(), AllPieces().size()), AllPieces());
}

// A handler that waits or sleeps after sending would otherwise keep its
// output until the end of the wait, and a peer whose answer it waits for
// would never see the question.
TEST_F(HeldOutput, HandlerThatWaitsOrSleepsPushesFirst) {
  struct Case {
    const char* name;
    std::function<void()> wait;
  };
  HANDLE never = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(never, nullptr);
  const Case cases[] = {
      {"Sleep", [] { Sleep(1); }},
      {"WaitForSingleObject", [&] { WaitForSingleObject(never, 1); }},
      {"MsgWaitForMultipleObjects", [&] { MsgWaitForMultipleObjects(1, &never, FALSE, 1, QS_ALLINPUT); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    ASSERT_TRUE(c.Open());
    int unsentBefore = -1;
    int unsentAfter = -1;
    NoticeRuns(c, [&](AsyncProbe& s) {
      SendPieces(s);
      unsentBefore = Unsent(s);
      k.wait();
      unsentAfter = Unsent(s);
    });
    EXPECT_EQ(unsentBefore, kPieces * kPieceBytes);
    EXPECT_EQ(unsentAfter, 0);
    EXPECT_EQ(test::RawReceive(c.peer.Get(), AllPieces().size()), AllPieces());
  }
  CloseHandle(never);
}

int NoDelay(const CAsyncSocket& socket) {
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(detail::NativeDescriptor(socket.m_hSocket), IPPROTO_TCP, TCP_NODELAY, &value, &size);
  return value != 0 ? 1 : 0;
}

void SetNoDelay(CAsyncSocket& socket, int value) {
  ASSERT_EQ(setsockopt(socket.m_hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                       sizeof value),
            0);
}

// Nobody would push what a send outside the loop's handlers held back:
// those sends go as plain ones do (with TCP_NODELAY, at once: Nagle's
// algorithm would hold them for a reason of its own).
TEST_F(HeldOutput, SendsOutsideTheLoopsHandlersAreNotHeld) {
  Connection c;
  ASSERT_TRUE(c.Open());
  SetNoDelay(*c.socket, 1);
  SendPieces(*c.socket);
  EXPECT_EQ(Unsent(*c.socket), 0);
  EXPECT_EQ(test::RawReceive(c.peer.Get(), AllPieces().size()), AllPieces());

  // A handler of this thread's loop is no reason to hold what another
  // thread sends on the socket meanwhile.
  int unsentOnOtherThread = -1;
  NoticeRuns(c, [&](AsyncProbe& s) {
    std::thread other([&] {
      SendPieces(s);
      unsentOnOtherThread = Unsent(s);
    });
    other.join();
  });
  EXPECT_EQ(unsentOnOtherThread, 0);
  EXPECT_EQ(test::RawReceive(c.peer.Get(), AllPieces().size()), AllPieces());
}

// The push switches Nagle's algorithm off for a moment; the socket keeps
// the setting it had.
TEST_F(HeldOutput, PushKeepsTheSocketsNagleSetting) {
  for (const int noDelay : {0, 1}) {
    SCOPED_TRACE(noDelay);
    Connection c;
    ASSERT_TRUE(c.Open());
    SetNoDelay(*c.socket, noDelay);
    int unsentInHandler = -1;
    NoticeRuns(c, [&](AsyncProbe& s) {
      SendPieces(s);
      unsentInHandler = Unsent(s);
    });
    EXPECT_EQ(unsentInHandler, kPieces * kPieceBytes);
    EXPECT_EQ(Unsent(*c.socket), 0);
    EXPECT_EQ(NoDelay(*c.socket), noDelay);
    EXPECT_EQ(test::RawReceive(c.peer.Get(), AllPieces().size()), AllPieces());
  }
}

// A posted message handled by a window holds its sends back while more
// posted messages wait (the loop comes back for them), and lets them go
// after the last one.
CAsyncSocket* g_windowSocket = nullptr;
constexpr UINT kSendPieces = WM_USER + 0x31;

LRESULT SendingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == kSendPieces) {
    SendPieces(*g_windowSocket);
    return 0;
  }
  return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

TEST_F(HeldOutput, PostedMessagesHoldTheirSendsUntilTheLastIsHandled) {
  Connection c;
  ASSERT_TRUE(c.Open());
  HWND window = test::MakeTestWindow("HeldOutputSender", &SendingProc);
  ASSERT_NE(window, nullptr);
  g_windowSocket = c.socket.get();
  ASSERT_TRUE(PostMessage(window, kSendPieces, 0, 0));
  ASSERT_TRUE(PostMessage(window, kSendPieces, 0, 0));
  MSG msg{};
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessage(&msg);
  EXPECT_EQ(Unsent(*c.socket), kPieces * kPieceBytes);  // another message waits
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessage(&msg);
  EXPECT_EQ(Unsent(*c.socket), 0);
  const std::string both = AllPieces() + AllPieces();
  EXPECT_EQ(test::RawReceive(c.peer.Get(), both.size()), both);
  g_windowSocket = nullptr;
  DestroyWindow(window);
}

// A socket closed by the handler that held its output still delivers it,
// then its end.
TEST_F(HeldOutput, SocketClosedWithHeldOutputDeliversItThenEnds) {
  Connection c;
  ASSERT_TRUE(c.Open());
  NoticeRuns(c, [&](AsyncProbe& s) {
    SendPieces(s);
    s.Close();
  });
  EXPECT_EQ(test::RawReceive(c.peer.Get(), AllPieces().size() + 1), AllPieces());  // then the end
}

}  // namespace
}  // namespace wirekit
