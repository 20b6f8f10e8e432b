// The blocking event socket: calls that wait, run no handler meanwhile and
// end at once when their thread's worker is stopped (Abort) or the socket
// is closed from another thread, never on a mere quit request; a send cut
// short closes its connection; faults of the peer and of the address.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "SocketProbe.h"
#include "SocketTestUtil.h"
#include "support/Sanitizers.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"

namespace wirekit {
namespace {

using namespace std::chrono_literals;
using test::AsyncProbe;
using test::BlockingProbe;
using test::Fd;

constexpr int kHuge = 64 * 1024 * 1024;  // far more than any socket buffer takes

class BlockingSocket : public ::testing::Test {
 protected:
  void TearDown() override { m_leaks.Verify(); }
  test::LeakCheck m_leaks;
};

enum class Op { kSendToPeerThatNeverReads, kReceiveWhileNothingWaits, kAcceptWhileNobodyConnects };

const char* Name(Op op) {
  switch (op) {
    case Op::kSendToPeerThatNeverReads:
      return "Send to a peer that never reads";
    case Op::kReceiveWhileNothingWaits:
      return "Receive while nothing waits";
    case Op::kAcceptWhileNobodyConnects:
      return "Accept while nobody connects";
  }
  return "";
}

// One blocking call made on a thread of its own, against a raw peer that
// the test holds.
enum class Before { kNothing, kQuit, kAbort };

struct BlockedCall {
  explicit BlockedCall(Op o, Before b = Before::kNothing) : op(o), before(b) {}

  const Op op;
  const Before before;  // what reaches the thread before the call begins

  Fd listening;  // the raw peer's listener, for the calls that connect
  int port = 0;
  Fd peer;
  std::unique_ptr<BlockingProbe> socket;  // made on the calling thread
  std::atomic<bool> ready{false};         // set just before the call
  std::atomic<int> tid{0};
  std::atomic<bool> done{false};
  int result = 0;
  int error = 0;
  bool quitStillQueued = false;  // for the loop of the thread, after the call
  std::chrono::steady_clock::duration spent{};

  HANDLE thread = nullptr;
  DWORD threadId = 0;

  void Start() {
    if (op != Op::kAcceptWhileNobodyConnects) {
      listening = test::RawListen(&port);
    }
    thread = CreateThread(nullptr, 0, &BlockedCall::Main, this, 0, &threadId);
  }

  static DWORD Main(LPVOID p) {
    auto* self = static_cast<BlockedCall*>(p);
    self->tid = test::CurrentTid();
    self->socket = std::make_unique<BlockingProbe>();
    BlockingProbe& s = *self->socket;
    if (!s.Create()) {
      self->done = true;
      return 1;
    }
    if (self->op == Op::kAcceptWhileNobodyConnects) {
      EXPECT_TRUE(s.Listen());
      CString address;
      UINT bound = 0;
      EXPECT_TRUE(s.GetSockName(address, bound));
      self->port = static_cast<int>(bound);
    } else {
      EXPECT_TRUE(s.Connect("127.0.0.1", static_cast<UINT>(self->port)));
      test::RawSetSendBuffer(detail::NativeDescriptor(s.m_hSocket), 64 * 1024);
    }
    if (self->before == Before::kQuit) {
      PostQuitMessage(0);
    } else if (self->before == Before::kAbort) {
      detail::ThreadQueue::Current().Abort();
    }
    std::string big;
    if (self->op == Op::kSendToPeerThatNeverReads) {
      big.assign(kHuge, 'q');
    }
    self->ready = true;
    const auto start = std::chrono::steady_clock::now();
    switch (self->op) {
      case Op::kSendToPeerThatNeverReads:
        self->result = s.Send(big.data(), kHuge);
        break;
      case Op::kReceiveWhileNothingWaits: {
        char byte = 0;
        self->result = s.Receive(&byte, 1);
        break;
      }
      case Op::kAcceptWhileNobodyConnects: {
        CSocket other;
        self->result = s.Accept(other) ? 1 : SOCKET_ERROR;
        break;
      }
    }
    // Only the record from here on: the socket may be gone.
    self->error = WSAGetLastError();
    self->spent = std::chrono::steady_clock::now() - start;
    MSG msg{};
    self->quitStillQueued = PeekMessage(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
    self->done = true;
    return 0;
  }

  // Waits until the call is in progress and blocked.
  bool WaitBlocked() {
    if (op != Op::kAcceptWhileNobodyConnects) {
      peer = test::RawAccept(listening.Get());
      test::RawSetReceiveBuffer(peer.Get(), 64 * 1024);
    }
    return test::WaitUntil([&] { return ready.load(); }) && test::WaitUntilSleeping(tid.load());
  }

  bool Join() {
    const bool ended = WaitForSingleObject(thread, static_cast<DWORD>(test::kPatience.count())) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
  }
};

// A quit request belongs to the application's loop: a blocking call made
// while one waits in the queue, or that one reaches meanwhile, goes on until
// it completes, and the request stays queued for the loop.
TEST_F(BlockingSocket, QuitRequestLeavesEveryBlockingCallToComplete) {
  for (Op op : {Op::kSendToPeerThatNeverReads, Op::kReceiveWhileNothingWaits, Op::kAcceptWhileNobodyConnects}) {
    for (Before before : {Before::kNothing, Before::kQuit}) {
      SCOPED_TRACE(std::string(Name(op)) + (before == Before::kQuit ? ", quit already waiting" : ", quit while blocked"));
      BlockedCall call(op, before);
      call.Start();
      ASSERT_TRUE(call.WaitBlocked());
      if (before == Before::kNothing) {
        ASSERT_TRUE(PostThreadMessage(call.threadId, WM_QUIT, 0, 0));
      }
      const bool endedEarly = test::WaitUntil([&] { return call.done.load(); }, 300ms);
      EXPECT_FALSE(endedEarly) << "the quit request ended the call";
      // The peer does its part, and the call completes.
      Fd connected;
      if (!endedEarly) {
        switch (op) {
          case Op::kSendToPeerThatNeverReads:
            EXPECT_EQ(test::RawReceive(call.peer.Get(), kHuge).size(), static_cast<std::size_t>(kHuge));
            break;
          case Op::kReceiveWhileNothingWaits:
            ASSERT_TRUE(test::RawSendAll(call.peer.Get(), "x", 1));
            break;
          case Op::kAcceptWhileNobodyConnects:
            connected = test::RawConnect(call.port);
            break;
        }
      }
      ASSERT_TRUE(call.Join());
      if (!endedEarly) {
        EXPECT_EQ(call.result, op == Op::kSendToPeerThatNeverReads ? kHuge : 1);
      }
      EXPECT_TRUE(call.quitStillQueued);
      call.socket.reset();  // the thread that owned it has ended
    }
  }
}

// Stopping the thread's worker (Abort) ends every blocking call at once,
// failing with WSAEINTR, whether it came while the call waited or before.
TEST_F(BlockingSocket, AbortEndsEveryBlockingCall) {
  for (Op op : {Op::kSendToPeerThatNeverReads, Op::kReceiveWhileNothingWaits, Op::kAcceptWhileNobodyConnects}) {
    for (Before before : {Before::kNothing, Before::kAbort}) {
      SCOPED_TRACE(std::string(Name(op)) + (before == Before::kAbort ? ", abort before" : ", abort while blocked"));
      BlockedCall call(op, before);
      call.Start();
      if (before == Before::kAbort) {
        if (op != Op::kAcceptWhileNobodyConnects) {
          call.peer = test::RawAccept(call.listening.Get());
        }
      } else {
        ASSERT_TRUE(call.WaitBlocked());
        EXPECT_FALSE(call.done.load());
        detail::ThreadQueue::Find(call.threadId)->Abort();
      }
      ASSERT_TRUE(call.Join());
      EXPECT_EQ(call.result, SOCKET_ERROR);
      EXPECT_EQ(call.error, WSAEINTR);
      if (before == Before::kAbort) {
        EXPECT_LT(call.spent, 2s);
      }
      call.socket.reset();  // the thread that owned it has ended
    }
  }
}

// Reads until the peer closes, or until nothing came for `quiet`: the bytes
// read, and whether the close was seen.
std::pair<std::string, bool> ReadUntilClosed(int fd, std::chrono::milliseconds quiet) {
  const timeval limit{static_cast<time_t>(quiet.count() / 1000), static_cast<suseconds_t>(quiet.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return {out, n == 0};
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// A send that a stop cut short has put a torn unit on the wire: the
// connection is closed with it, so the peer sees the end right after the
// torn bytes and never a next unit glued to them.
TEST_F(BlockingSocket, SendCutShortClosesItsConnection) {
  BlockedCall call(Op::kSendToPeerThatNeverReads);
  call.Start();
  ASSERT_TRUE(call.WaitBlocked());
  detail::ThreadQueue::Find(call.threadId)->Abort();
  ASSERT_TRUE(call.Join());
  ASSERT_EQ(call.result, SOCKET_ERROR);
  // The socket's thread has gone; another thread may still send on it.
  const std::string next = "NEXT";
  EXPECT_EQ(call.socket->Send(next.data(), static_cast<int>(next.size())), SOCKET_ERROR);
  const auto [got, closed] = ReadUntilClosed(call.peer.Get(), 3s);
  EXPECT_TRUE(closed) << "the connection stayed open after a torn send";
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kHuge));
  EXPECT_EQ(got.find("NEXT"), std::string::npos);
  call.socket.reset();
}

// Destroying an object while another thread is inside one of its virtual
// calls races with that call's read of the vtable however the call is
// written; ThreadSanitizer reports that race, so the destroying case runs
// under the other builds only (AddressSanitizer then proves that the call
// touches nothing of the object after it was woken).
constexpr bool kDestroyWhileInCall = !test::kThreadSanitizer;

// Another thread closes the socket, or destroys its object, while the
// owner waits in a call on it: the call fails at once and the owner's
// thread goes on.
TEST_F(BlockingSocket, CloseFromAnotherThreadEndsBlockedCall) {
  for (Op op : {Op::kSendToPeerThatNeverReads, Op::kReceiveWhileNothingWaits, Op::kAcceptWhileNobodyConnects}) {
    for (bool destroy : {false, true}) {
      if (destroy && !kDestroyWhileInCall) {
        continue;
      }
      SCOPED_TRACE(std::string(Name(op)) + (destroy ? ", object destroyed" : ", socket closed"));
      BlockedCall call(op);
      call.Start();
      ASSERT_TRUE(call.WaitBlocked());
      if (destroy) {
        call.socket.reset();
      } else {
        call.socket->Close();
      }
      EXPECT_TRUE(test::WaitUntil([&] { return call.done.load(); }));
      EXPECT_EQ(call.result, SOCKET_ERROR);
      EXPECT_EQ(call.error, WSAEINTR);
      ASSERT_TRUE(PostThreadMessage(call.threadId, WM_QUIT, 0, 0) || call.done.load());
      ASSERT_TRUE(call.Join());
    }
  }
}

TEST_F(BlockingSocket, PeerResetsDuringSend) {
  BlockedCall call(Op::kSendToPeerThatNeverReads);
  call.Start();
  ASSERT_TRUE(call.WaitBlocked());
  test::RawReset(call.peer);
  ASSERT_TRUE(call.Join());
  EXPECT_EQ(call.result, SOCKET_ERROR);
  EXPECT_EQ(call.error, WSAECONNRESET);
  call.socket.reset();
}

TEST_F(BlockingSocket, ConnectFailsForRefusedPortAndUnresolvableName) {
  int port = 0;
  Fd bound = test::RawBoundNotListening(&port);
  struct Case {
    const char* host;
    int error;
  };
  const Case cases[] = {
      {"127.0.0.1", WSAECONNREFUSED},
      {"nosuchhost.invalid", WSAEINVAL},
      {"no such host", WSAEINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    CSocket socket;
    ASSERT_TRUE(socket.Create());
    WSASetLastError(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.Connect(c.host, static_cast<UINT>(port)));
    EXPECT_EQ(WSAGetLastError(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// While a call blocks, no other handler of its thread runs; the notices
// that came meanwhile follow once it has returned.
TEST_F(BlockingSocket, BlockingCallRunsNoOtherHandler) {
  int portA = 0;
  int portB = 0;
  Fd listenA = test::RawListen(&portA);
  Fd listenB = test::RawListen(&portB);
  std::unique_ptr<BlockingProbe> a;
  std::unique_ptr<AsyncProbe> b;
  std::atomic<int> tid{0};
  std::atomic<int> noticesDuringCall{-1};
  std::atomic<int> received{-1};
  std::atomic<bool> ready{false};
  test::MessageThread thread([&] {
    a = std::make_unique<BlockingProbe>();
    b = std::make_unique<AsyncProbe>();
    EXPECT_TRUE(a->Create());
    EXPECT_TRUE(a->Connect("127.0.0.1", static_cast<UINT>(portA)));
    EXPECT_TRUE(b->Create());
    b->Connect("127.0.0.1", static_cast<UINT>(portB));
  });
  Fd peerA = test::RawAccept(listenA.Get());
  Fd peerB = test::RawAccept(listenB.Get());
  ASSERT_TRUE(thread.Run([] {}));  // the connect notices have had their pass
  std::thread call([&] {
    ASSERT_TRUE(thread.Run([&] {
      tid = test::CurrentTid();
      const int before = b->receives.load();
      ready = true;
      char byte = 0;
      received = a->Receive(&byte, 1);
      noticesDuringCall = b->receives.load() - before;
    }));
  });
  ASSERT_TRUE(test::WaitUntil([&] { return ready.load(); }));
  ASSERT_TRUE(test::WaitUntilSleeping(tid.load()));
  ASSERT_TRUE(test::RawSendAll(peerB.Get(), "b", 1));
  ASSERT_TRUE(test::RawSendAll(peerA.Get(), "a", 1));
  call.join();
  EXPECT_EQ(received.load(), 1);
  EXPECT_EQ(noticesDuringCall.load(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return b->receives.load() == 1; }));
  ASSERT_TRUE(thread.Run([&] {
    a.reset();
    b.reset();
  }));
}

// A whole exchange between two blocking sockets: Accept hands the
// connection over, Receive returns what waits (0 once the peer closed),
// Send hands everything over.
TEST_F(BlockingSocket, ExchangeBetweenBlockingSockets) {
  BlockingProbe listener;
  ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen());
  CString address;
  UINT port = 0;
  ASSERT_TRUE(listener.GetSockName(address, port));

  const std::string request = test::Pattern(3 * 1024 * 1024, 7);
  const std::string answer = test::Pattern(1024 * 1024, 9);
  std::string clientGot;
  UINT clientPort = 0;
  std::thread client([&] {
    CSocket socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("localhost", port));
    CString self;
    ASSERT_TRUE(socket.GetSockName(self, clientPort));
    ASSERT_EQ(socket.Send(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    std::string buffer(64 * 1024, '\0');
    while (clientGot.size() < answer.size()) {
      const int n = socket.Receive(buffer.data(), static_cast<int>(buffer.size()));
      ASSERT_GT(n, 0);
      clientGot.append(buffer.data(), static_cast<std::size_t>(n));
    }
  });
  BlockingProbe server;
  ASSERT_TRUE(listener.Accept(server));
  std::string got;
  std::string buffer(100000, '\0');
  while (got.size() < request.size()) {
    const int n = server.Receive(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_GT(n, 0);
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got == request);
  ASSERT_EQ(server.Send(answer.data(), static_cast<int>(answer.size())), static_cast<int>(answer.size()));
  client.join();
  EXPECT_TRUE(clientGot == answer);
  CString peer;
  UINT peerPort = 0;
  ASSERT_TRUE(server.GetPeerName(peer, peerPort));
  EXPECT_STREQ(peer, "127.0.0.1");
  EXPECT_EQ(peerPort, clientPort);
  char byte = 0;
  EXPECT_EQ(server.Receive(&byte, 1), 0);  // the client's socket was closed as its thread ended
}

// Send may come from another thread while the owner closes the socket: it
// fails, never touches freed memory.
TEST_F(BlockingSocket, SendFromAnotherThreadWhileTheOwnerCloses) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "CSocket" : "CAsyncSocket");
    int port = 0;
    Fd listening = test::RawListen(&port);
    std::unique_ptr<CAsyncSocket> socket = blocking ? std::unique_ptr<CAsyncSocket>(std::make_unique<CSocket>())
                                                    : std::make_unique<CAsyncSocket>();
    ASSERT_TRUE(socket->Create());
    socket->Connect("127.0.0.1", static_cast<UINT>(port));
    Fd peer = test::RawAccept(listening.Get());
    ASSERT_TRUE(test::PumpUntil([&] {
      CString name;
      UINT p = 0;
      return socket->GetPeerName(name, p) == TRUE;
    }));
    std::atomic<int> tid{0};
    std::atomic<bool> full{false};
    std::atomic<int> last{0};
    std::atomic<int> lastError{0};
    std::thread sender([&] {
      tid = test::CurrentTid();
      const std::string chunk(4096, 's');
      for (;;) {
        const int n = socket->Send(chunk.data(), static_cast<int>(chunk.size()));
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
          full = true;
        } else if (n == SOCKET_ERROR) {
          lastError = WSAGetLastError();
          last = n;
          return;
        }
      }
    });
    // The close comes while the sender is held up by the full buffers:
    // waiting inside Send (CSocket) or trying again and again (CAsyncSocket).
    ASSERT_TRUE(test::WaitUntil([&] { return tid.load() != 0; }));
    if (blocking) {
      ASSERT_TRUE(test::WaitUntilSleeping(tid.load()));
    } else {
      ASSERT_TRUE(test::WaitUntil([&] { return full.load(); }));
    }
    socket->Close();
    sender.join();
    EXPECT_EQ(last.load(), SOCKET_ERROR);
    EXPECT_TRUE(lastError.load() == WSAENOTSOCK || lastError.load() == WSAEINTR ||
                lastError.load() == WSAECONNRESET)
        << lastError.load();
    test::RunLoopPasses(5);  // the owner's loop finishes the release
  }
}

}  // namespace
}  // namespace wirekit
