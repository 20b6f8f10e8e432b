// Waits on a message thread serve the messages that other threads send to
// its windows, and the end they wait for is not lost while they do: an
// Abort (a worker being stopped) or a quit request that comes while a sent
// message is being handled ends the wait as soon as the handler returns.
#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "SocketTestUtil.h"
#include "support/OwnerWindows.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit {
namespace {

using namespace std::chrono_literals;
using test::Fd;

constexpr UINT kHold = WM_USER + 21;  // the handler holds until the test releases it
// Not zero, so the reply checked at the end shows that HoldProc answered and not a default
// handler.
constexpr LRESULT kHeld = 7;
constexpr int kHuge = 64 * 1024 * 1024;  // far more than any socket buffer takes

enum class Wait { kReceive, kSend, kMsgWait };
enum class End { kAbort, kQuit };

struct Case {
  const char* name;
  Wait wait;
  End end;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What the waiting thread and its window's handler share with the test.
struct Waiter {
  // The test fills in the case, port and release before it creates the thread, so Run reads them
  // without a lock.
  Case c;
  int port = 0;
  std::atomic<HWND> window{nullptr};
  std::atomic<int> tid{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> done{false};
  std::shared_future<void> release;
  // Plain fields: Run writes both before it stores done, and the test reads them after waiting for
  // done.
  long long result = 0;
  int error = 0;

  static DWORD Main(LPVOID p) {
    static_cast<Waiter*>(p)->Run();
    return 0;
  }

  void Run();
};

// A window procedure is given no pointer to the test's state, so HoldProc finds it here; it is set
// before the thread starts and cleared after it ends.
Waiter* g_waiter = nullptr;

// Runs on the waiting thread, inside the wait under test. It reports that it was entered and then
// blocks, which gives the test a window in which to deliver the abort or quit.
LRESULT HoldProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != kHold) {
    return DefWindowProc(h, m, w, l);
  }
  g_waiter->entered = true;
  // Bounded, so a test that stops before releasing the handler does not leave this thread blocked
  // for good.
  g_waiter->release.wait_for(test::kPatience);
  return kHeld;
}

// Sets up what the case needs, publishes the thread and window, then makes the one blocking call
// whose outcome the test checks.
void Waiter::Run() {
  const HWND h = test::MakeTestWindow("ServedWait", &HoldProc);
  CSocket socket;
  std::string big;
  // Nothing sets this event, so the message wait cannot end through its handle.
  HANDLE never = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (c.wait != Wait::kMsgWait) {
    EXPECT_TRUE(socket.Create());
    EXPECT_TRUE(socket.Connect("127.0.0.1", static_cast<UINT>(port)));
    // With small buffers on both ends and a peer that does not read, the 64 MiB send has to block.
    test::RawSetSendBuffer(detail::NativeDescriptor(socket.m_hSocket), 64 * 1024);
    big.assign(kHuge, 'w');
  }
  // Stored before the window: the test waits for the window alone and then relies on the tid being
  // there.
  tid = test::CurrentTid();
  window = h;
  switch (c.wait) {
    case Wait::kReceive: {
      char byte = 0;
      result = socket.Receive(&byte, 1);
      break;
    }
    case Wait::kSend:
      result = socket.Send(big.data(), kHuge);
      break;
    case Wait::kMsgWait:
      // The mask names posted messages only, so the sent kHold is served without being a reason to
      // return.
      result = MsgWaitForMultipleObjects(1, &never, FALSE, INFINITE, QS_ALLPOSTMESSAGE);
      break;
  }
  // Read before the cleanup calls below, which could change the thread's last error.
  error = WSAGetLastError();
  done = true;
  CloseHandle(never);
  DestroyWindow(h);
}

class ServedWait : public ::testing::TestWithParam<Case> {};

TEST_P(ServedWait, EndsOnAnEndThatCameWhileServingASentMessage) {
  const Case& c = GetParam();
  Waiter waiter;
  waiter.c = c;
  g_waiter = &waiter;
  std::promise<void> release;
  waiter.release = release.get_future().share();
  Fd listening;
  if (c.wait != Wait::kMsgWait) {
    listening = test::RawListen(&waiter.port);
  }
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &Waiter::Main, &waiter, 0, &id);
  ASSERT_NE(thread, nullptr);
  Fd peer;
  if (c.wait != Wait::kMsgWait) {
    peer = test::RawAccept(listening.Get());
    test::RawSetReceiveBuffer(peer.Get(), 64 * 1024);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return waiter.window.load() != nullptr; }));
  // The window is published just before the blocking call, so seeing it is not enough; the thread
  // must be asleep before the message is sent, or it might not be served by the wait.
  ASSERT_TRUE(test::WaitUntilSleeping(waiter.tid.load()));

  // SendMessage returns only when the handler has, so it needs a thread of its own; this one must
  // stay free to deliver the end and release the handler.
  auto answer = std::async(std::launch::async, [&] { return SendMessage(waiter.window.load(), kHold, 0, 0); });
  EXPECT_TRUE(test::WaitUntil([&] { return waiter.entered.load(); })) << "the wait did not serve the sent message";
  if (c.end == End::kAbort) {
    detail::ThreadQueue::Find(id)->Abort();
  } else {
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  }
  EXPECT_FALSE(waiter.done.load());  // the handler still runs on that thread
  release.set_value();
  EXPECT_TRUE(test::WaitUntil([&] { return waiter.done.load(); }));
  ASSERT_EQ(answer.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(answer.get(), kHeld);
  if (c.wait == Wait::kMsgWait) {
    // With one handle, WAIT_OBJECT_0 is the event and WAIT_OBJECT_0 + 1 means message input; an
    // abort is reported the same way as a quit.
    EXPECT_EQ(waiter.result, static_cast<long long>(WAIT_OBJECT_0 + 1));
  } else {
    EXPECT_EQ(waiter.result, SOCKET_ERROR);
    EXPECT_EQ(waiter.error, WSAEINTR);
  }
  // The thread works on the local waiter, so its end is awaited before that goes out of scope.
  EXPECT_EQ(WaitForSingleObject(thread, static_cast<DWORD>(test::kPatience.count())), WAIT_OBJECT_0);
  CloseHandle(thread);
  g_waiter = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServedWait,
                         ::testing::Values(Case{"BlockingReceiveAborted", Wait::kReceive, End::kAbort},
                                           Case{"BlockingSendAborted", Wait::kSend, End::kAbort},
                                           Case{"MsgWaitAborted", Wait::kMsgWait, End::kAbort},
                                           Case{"MsgWaitQuitRequested", Wait::kMsgWait, End::kQuit}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handler that the wait of a blocked send serves, and that sends on the
// same socket itself, would put its bytes in the middle of the unit being
// sent. Such a send is refused (WSAEINPROGRESS), and the unit arrives whole.
enum class SocketKind { kEventSocket, kPlainSocket };

struct NestedSendCase {
  const char* name;
  SocketKind kind;
};

void PrintTo(const NestedSendCase& c, std::ostream* os) { *os << c.name; }

constexpr UINT kSendInside = WM_USER + 22;
constexpr char kInside[] = "INSIDE";

// Shared by the blocked send and the handler it serves, so both use the same socket through Send.
// The kind comes first because the test initializes it alone, with braces.
struct OuterSend {
  SocketKind kind;
  CSocket* eventSocket = nullptr;
  SOCKET plainSocket = INVALID_SOCKET;
  std::atomic<int> nestedResult{0};
  std::atomic<int> nestedError{0};

  int Send(const char* data, int length) const {
    return kind == SocketKind::kEventSocket ? eventSocket->Send(data, length) : ::wirekit::send(plainSocket, data, length, 0);
  }
};

OuterSend* g_outer = nullptr;

LRESULT SendInsideProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != kSendInside) {
    return DefWindowProc(h, m, w, l);
  }
  g_outer->nestedResult = g_outer->Send(kInside, static_cast<int>(sizeof kInside - 1));
  // The last error belongs to the thread, so it is taken here, right after the nested send, and
  // not by the test's thread.
  g_outer->nestedError = WSAGetLastError();
  return 1;
}

class ServedWaitNestedSend : public ::testing::TestWithParam<NestedSendCase> {};

TEST_P(ServedWaitNestedSend, SendOnTheSameSocketFromAServedHandlerIsRefused) {
  int port = 0;
  Fd listening = test::RawListen(&port);
  OuterSend outer{GetParam().kind};
  g_outer = &outer;
  // 16 MiB of patterned data: far beyond the 64 KiB buffers requested, and foreign bytes in the
  // middle would break the comparison.
  const std::string unit = test::Pattern(kHuge / 4, 3);
  std::atomic<HWND> window{nullptr};
  std::atomic<int> tid{0};
  std::atomic<int> result{0};
  std::thread sender([&] {
    CSocket eventSocket;
    if (outer.kind == SocketKind::kEventSocket) {
      EXPECT_TRUE(eventSocket.Create());
      EXPECT_TRUE(eventSocket.Connect("127.0.0.1", static_cast<UINT>(port)));
      outer.eventSocket = &eventSocket;
    } else {
      outer.plainSocket = ::wirekit::socket(AF_INET, SOCK_STREAM, 0);
      SOCKADDR_IN addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = ::wirekit::htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = ::wirekit::htonl(0x7F000001u);
      EXPECT_EQ(::wirekit::connect(outer.plainSocket, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr), 0);
    }
    const SOCKET handle = outer.kind == SocketKind::kEventSocket ? eventSocket.m_hSocket : outer.plainSocket;
    test::RawSetSendBuffer(detail::NativeDescriptor(handle), 64 * 1024);
    const HWND h = test::MakeTestWindow("SendInside", &SendInsideProc);
    tid = test::CurrentTid();
    window = h;
    result = outer.Send(unit.data(), static_cast<int>(unit.size()));
    DestroyWindow(h);
    if (outer.kind == SocketKind::kPlainSocket) {
      ::wirekit::closesocket(outer.plainSocket);
    }
  });
  Fd peer = test::RawAccept(listening.Get());
  test::RawSetReceiveBuffer(peer.Get(), 64 * 1024);
  ASSERT_TRUE(test::WaitUntil([&] { return window.load() != nullptr; }));
  ASSERT_TRUE(test::WaitUntilSleeping(tid.load()));
  // Sent from here while the sender is blocked: its wait serves it.
  auto nested = std::async(std::launch::async, [&] { return SendMessage(window.load(), kSendInside, 0, 0); });
  ASSERT_EQ(nested.wait_for(test::kPatience), std::future_status::ready) << "the blocked send did not serve it";
  EXPECT_EQ(nested.get(), 1);
  EXPECT_EQ(outer.nestedResult.load(), SOCKET_ERROR);
  EXPECT_EQ(outer.nestedError.load(), WSAEINPROGRESS);
  // Reading drains the connection so the blocked send can finish, hence it comes before the join.
  // It asks for 7 bytes more than the unit, so the 6 bytes of kInside would show up if they had
  // been sent; otherwise it ends when the sender closes.
  const std::string got = test::RawReceive(peer.Get(), unit.size() + sizeof kInside);
  sender.join();
  EXPECT_EQ(result.load(), static_cast<int>(unit.size()));
  // Compared as a bool so that a mismatch prints the sizes and not megabytes of data.
  EXPECT_TRUE(got == unit) << "the unit arrived with " << got.size() << " bytes, not " << unit.size();
  g_outer = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServedWaitNestedSend,
                         ::testing::Values(NestedSendCase{"EventSocket", SocketKind::kEventSocket},
                                           NestedSendCase{"PlainSocket", SocketKind::kPlainSocket}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirekit
