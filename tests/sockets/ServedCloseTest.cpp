// A blocking call of an event socket serves the messages that other threads
// send to its thread's windows, and such a handler may close the socket, or
// destroy the object that owns it, under the call. The call then fails
// (WSAEINTR) and touches nothing that went with the socket.
#include <atomic>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "SocketTestUtil.h"
#include "support/OwnerWindows.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit {
namespace {

using test::Fd;

constexpr UINT kEndSocket = WM_USER + 23;
constexpr int kHuge = 64 * 1024 * 1024;  // far more than any socket buffer takes

enum class Call { kReceive, kSend, kAccept };
enum class How { kClose, kDestroy };

struct Case {
  const char* name;
  Call call;
  How how;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What the blocked thread and its window's handler share with the test.
struct Blocked {
  Case c;
  int port = 0;
  std::unique_ptr<CSocket> socket;
  std::atomic<HWND> window{nullptr};
  std::atomic<int> tid{0};
  std::atomic<bool> done{false};
  long long result = 0;
  int error = 0;

  static DWORD Main(LPVOID p) {
    static_cast<Blocked*>(p)->Run();
    return 0;
  }

  void Run() {
    const HWND h = test::MakeTestWindow("ServedClose", &EndProc);
    socket = std::make_unique<CSocket>();
    EXPECT_TRUE(socket->Create());
    if (c.call == Call::kAccept) {
      EXPECT_TRUE(socket->Listen());  // and nobody connects
    } else {
      EXPECT_TRUE(socket->Connect("127.0.0.1", static_cast<UINT>(port)));
      test::RawSetSendBuffer(detail::NativeDescriptor(socket->m_hSocket), 64 * 1024);
    }
    const std::string big(c.call == Call::kSend ? kHuge : 0, 'w');
    CSocket* const s = socket.get();  // the call is made as an application makes it, on its own object
    CSocket accepted;
    tid = test::CurrentTid();
    window = h;
    if (c.call == Call::kReceive) {
      char byte = 0;
      result = s->Receive(&byte, 1);
    } else if (c.call == Call::kSend) {
      result = s->Send(big.data(), kHuge);
    } else {
      result = s->Accept(accepted) ? 0 : SOCKET_ERROR;
    }
    error = WSAGetLastError();
    done = true;
    socket.reset();
    DestroyWindow(h);
  }

  static LRESULT EndProc(HWND h, UINT m, WPARAM w, LPARAM l);
};

Blocked* g_blocked = nullptr;

LRESULT Blocked::EndProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != kEndSocket) {
    return DefWindowProc(h, m, w, l);
  }
  if (g_blocked->c.how == How::kClose) {
    g_blocked->socket->Close();
  } else {
    g_blocked->socket.reset();
  }
  return 1;
}

class ServedClose : public ::testing::TestWithParam<Case> {};

TEST_P(ServedClose, BlockingCallFailsWhenAServedHandlerEndsItsSocket) {
  const Case& c = GetParam();
  Blocked blocked;
  blocked.c = c;
  g_blocked = &blocked;
  Fd listening = test::RawListen(&blocked.port);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &Blocked::Main, &blocked, 0, &id);
  ASSERT_NE(thread, nullptr);
  Fd peer;
  if (c.call != Call::kAccept) {
    peer = test::RawAccept(listening.Get());
    test::RawSetReceiveBuffer(peer.Get(), 64 * 1024);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return blocked.window.load() != nullptr; }));
  ASSERT_TRUE(test::WaitUntilSleeping(blocked.tid.load()));

  auto answer = std::async(std::launch::async, [&] { return SendMessage(blocked.window.load(), kEndSocket, 0, 0); });
  ASSERT_EQ(answer.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(answer.get(), 1);
  EXPECT_TRUE(test::WaitUntil([&] { return blocked.done.load(); }));
  EXPECT_EQ(blocked.result, SOCKET_ERROR);
  EXPECT_EQ(blocked.error, WSAEINTR);
  EXPECT_EQ(WaitForSingleObject(thread, static_cast<DWORD>(test::kPatience.count())), WAIT_OBJECT_0);
  CloseHandle(thread);
  g_blocked = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServedClose,
                         ::testing::Values(Case{"ReceiveClosed", Call::kReceive, How::kClose},
                                           Case{"ReceiveDestroyed", Call::kReceive, How::kDestroy},
                                           Case{"SendClosed", Call::kSend, How::kClose},
                                           Case{"SendDestroyed", Call::kSend, How::kDestroy},
                                           Case{"AcceptClosed", Call::kAccept, How::kClose},
                                           Case{"AcceptDestroyed", Call::kAccept, How::kDestroy}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirekit
