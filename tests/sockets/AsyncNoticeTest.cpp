// The notification rules of event sockets, seen from a raw peer: read
// notices repeat while a handler consumes, never for a unit that cannot
// grow, one close notice, one accept notice per arriving connection, and
// handlers that close or destroy their own socket.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ProbeConnection.h"
#include "SocketProbe.h"
#include "SocketTestUtil.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"

namespace wirekit {
namespace {

using test::AsyncProbe;
using test::Fd;

constexpr int kUnit = 100;
// Passes of the loop after which a notice that repeats on its own would
// have shown many times.
constexpr int kQuietPasses = 100;

// Consumes one whole unit per notice; leaves a partial one unread.
void TakeOneUnit(AsyncProbe& socket, std::string* got) {
  char unit[kUnit];
  if (socket.Receive(unit, kUnit, MSG_PEEK) < kUnit) {
    return;
  }
  ASSERT_EQ(socket.Receive(unit, kUnit, 0), kUnit);
  got->append(unit, kUnit);
}

using Connection = test::ProbeConnection;

class AsyncNotice : public ::testing::Test {
 protected:
  void TearDown() override { m_leaks.Verify(); }
  test::LeakCheck m_leaks;
};

TEST_F(AsyncNotice, EveryUnitIsNoticedThenOneClose) {
  Connection c;
  ASSERT_TRUE(c.Open());
  std::string got;
  c.socket->onReceive = [&](AsyncProbe& s, int) { TakeOneUnit(s, &got); };
  const std::string sent = test::Pattern(10 * kUnit);
  ASSERT_TRUE(test::RawSendAll(c.peer.Get(), sent.data(), sent.size()));
  c.peer.Close();
  ASSERT_TRUE(test::PumpUntil([&] { return c.socket->closes.load() == 1; }));
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(got, sent);
  // One notice a unit, then the close.
  EXPECT_EQ(c.socket->order, std::string(10, 'R') + "C");
  EXPECT_EQ(c.socket->closeError.load(), 0);
  char byte = 0;
  EXPECT_EQ(c.socket->Receive(&byte, 1, 0), 0);
}

// A handler that posts a message (a quit request, say) gets it back before
// the next notice: the loop does not run through every buffered unit first.
TEST_F(AsyncNotice, MessagePostedByHandlerIsNotHeldBehindBufferedUnits) {
  constexpr UINT kPosted = WM_USER + 7;
  constexpr int kUnits = 50;
  Connection c;
  ASSERT_TRUE(c.Open());
  std::string got;
  int takenWhenPosted = -1;
  c.socket->onReceive = [&](AsyncProbe& s, int) {
    TakeOneUnit(s, &got);
    if (got.size() == kUnit) {
      PostThreadMessage(GetCurrentThreadId(), kPosted, 0, 0);
    }
  };
  // Over loopback the bytes are in the kernel's buffer once the send
  // returns, so the first read takes every unit.
  const std::string sent = test::Pattern(kUnits * kUnit);
  ASSERT_TRUE(test::RawSendAll(c.peer.Get(), sent.data(), sent.size()));
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (takenWhenPosted < 0 && std::chrono::steady_clock::now() < deadline) {
    MSG msg{};
    if (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == kPosted) {
        takenWhenPosted = static_cast<int>(got.size() / kUnit);
      }
    } else {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }
  EXPECT_EQ(takenWhenPosted, 1);
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() == sent.size(); }));
  EXPECT_EQ(got, sent);
}

TEST_F(AsyncNotice, PartialUnitIsNoticedAgainOnlyWhenMoreBytesCome) {
  Connection c;
  ASSERT_TRUE(c.Open());
  std::string got;
  c.socket->onReceive = [&](AsyncProbe& s, int) { TakeOneUnit(s, &got); };
  const std::string sent = test::Pattern(kUnit);
  ASSERT_TRUE(test::RawSendAll(c.peer.Get(), sent.data(), 60));
  ASSERT_TRUE(test::PumpUntil([&] { return c.socket->receives.load() >= 1; }));
  const int before = c.socket->receives.load();
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(c.socket->receives.load(), before);
  ASSERT_TRUE(test::RawSendAll(c.peer.Get(), sent.data() + 60, kUnit - 60));
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() == kUnit; }));
  EXPECT_EQ(got, sent);
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(c.socket->closes.load(), 0);
}

// The peer ends the connection in the middle of a unit, by closing or by
// resetting it: one close notice, no more read notices for the tail that
// can never be completed, and the tail can still be read.
TEST_F(AsyncNotice, PeerEndsConnectionMidUnit) {
  struct Case {
    const char* name;
    bool reset;
    int closeError;
    int finalResult;
    int finalError;
  };
  const Case cases[] = {
      {"peer closes", false, 0, 0, 0},
      {"peer resets", true, WSAECONNRESET, SOCKET_ERROR, WSAECONNRESET},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    ASSERT_TRUE(c.Open());
    std::string got;
    c.socket->onReceive = [&](AsyncProbe& s, int) { TakeOneUnit(s, &got); };
    const std::string sent = test::Pattern(60);
    ASSERT_TRUE(test::RawSendAll(c.peer.Get(), sent.data(), sent.size()));
    ASSERT_TRUE(test::PumpUntil([&] { return c.socket->receives.load() >= 1; }));
    if (k.reset) {
      test::RawReset(c.peer);
    } else {
      c.peer.Close();
    }
    ASSERT_TRUE(test::PumpUntil([&] { return c.socket->closes.load() == 1; }));
    const int receives = c.socket->receives.load();
    test::RunLoopPasses(kQuietPasses);
    EXPECT_EQ(c.socket->closes.load(), 1);
    EXPECT_EQ(c.socket->receives.load(), receives);
    EXPECT_EQ(c.socket->closeError.load(), k.closeError);
    EXPECT_TRUE(got.empty());

    char tail[kUnit];
    EXPECT_EQ(c.socket->Receive(tail, kUnit, MSG_PEEK), 60);
    EXPECT_EQ(c.socket->Receive(tail, kUnit, 0), 60);
    EXPECT_EQ(std::string(tail, 60), sent);
    EXPECT_EQ(c.socket->Receive(tail, kUnit, 0), k.finalResult);
    if (k.finalError != 0) {
      EXPECT_EQ(WSAGetLastError(), k.finalError);
    }
  }
}

// A close handler that consumes keeps the read notices going until the
// rest is taken (as a text node does).
TEST_F(AsyncNotice, CloseHandlerThatConsumesKeepsReadNoticesGoing) {
  Connection c;
  ASSERT_TRUE(c.Open());
  std::string got;
  bool closed = false;
  c.socket->onReceive = [&](AsyncProbe& s, int) {
    if (closed) {
      TakeOneUnit(s, &got);
    }
  };
  c.socket->onClose = [&](AsyncProbe& s, int) {
    closed = true;
    TakeOneUnit(s, &got);
  };
  const std::string sent = test::Pattern(3 * kUnit);
  ASSERT_TRUE(test::RawSendAll(c.peer.Get(), sent.data(), sent.size()));
  ASSERT_TRUE(test::PumpUntil([&] { return c.socket->receives.load() >= 1; }));
  c.peer.Close();
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() == sent.size(); }));
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(c.socket->closes.load(), 1);
}

TEST_F(AsyncNotice, ConnectionThatNobodyAcceptsIsNoticedOnce) {
  AsyncProbe listener;
  ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
  ASSERT_EQ(wirekit::listen(listener.m_hSocket, 5), 0);  // the plain call, as applications make it
  CString address;
  UINT port = 0;
  ASSERT_TRUE(listener.GetSockName(address, port));
  EXPECT_STREQ(address, "127.0.0.1");

  Fd first = test::RawConnect(static_cast<int>(port));
  ASSERT_TRUE(test::PumpUntil([&] { return listener.accepts.load() == 1; }));
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(listener.accepts.load(), 1);

  Fd second = test::RawConnect(static_cast<int>(port));
  ASSERT_TRUE(test::PumpUntil([&] { return listener.accepts.load() == 2; }));
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(listener.accepts.load(), 2);

  // An accept while another connection waits brings the notice again; the
  // last accept does not.
  AsyncProbe one;
  AsyncProbe two;
  ASSERT_TRUE(listener.Accept(one));
  ASSERT_TRUE(test::PumpUntil([&] { return listener.accepts.load() == 3; }));
  ASSERT_TRUE(listener.Accept(two));
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(listener.accepts.load(), 3);
  AsyncProbe none;
  EXPECT_FALSE(listener.Accept(none));
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(AsyncNotice, AcceptedSocketIsNotifiedOnTheAcceptingThread) {
  std::unique_ptr<AsyncProbe> listener;
  std::unique_ptr<AsyncProbe> accepted;
  std::atomic<DWORD> receivedOn{0};
  std::string got;
  std::atomic<bool> done{false};
  std::atomic<UINT> port{0};
  test::MessageThread thread([&] {
    listener = std::make_unique<AsyncProbe>();
    listener->onAccept = [&](AsyncProbe& l, int) {
      accepted = std::make_unique<AsyncProbe>();
      accepted->onReceive = [&](AsyncProbe& s, int) {
        receivedOn = GetCurrentThreadId();
        got += s.Drain();
        done = got.size() == 5;
      };
      SOCKADDR_IN peer{};
      int length = sizeof peer;
      EXPECT_TRUE(l.Accept(*accepted, reinterpret_cast<SOCKADDR*>(&peer), &length));
      EXPECT_STREQ(wirekit::inet_ntoa(peer.sin_addr), "127.0.0.1");
    };
    CString address;
    UINT bound = 0;
    if (listener->Create(0) && listener->Listen() && listener->GetSockName(address, bound)) {
      port = bound;
      return;
    }
    ADD_FAILURE() << "no listener";
  });
  ASSERT_TRUE(test::WaitUntil([&] { return port.load() != 0; }));
  Fd peer = test::RawConnect(static_cast<int>(port.load()));
  ASSERT_TRUE(test::RawSendAll(peer.Get(), "hello", 5));
  ASSERT_TRUE(test::WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(receivedOn.load(), thread.Id());
  EXPECT_TRUE(thread.Run([&] {
    EXPECT_EQ(got, "hello");
    accepted.reset();
    listener.reset();
  }));
}

// A handler may end its own socket in every way; nothing is called after.
TEST_F(AsyncNotice, HandlerThatEndsItsOwnSocketIsSafe) {
  enum class End { kDelete, kClose, kCloseAndCreateAgain, kDeleteOnClose };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"delete in OnReceive", End::kDelete},
      {"Close in OnReceive", End::kClose},
      {"Close and Create again in OnReceive", End::kCloseAndCreateAgain},
      {"delete in OnClose", End::kDeleteOnClose},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    ASSERT_TRUE(c.Open());
    std::atomic<bool> destroyed{false};
    c.socket->destroyed = &destroyed;
    AsyncProbe* raw = c.socket.get();
    std::atomic<int> notices{0};
    auto end = [&, k](AsyncProbe& s) {
      ++notices;
      switch (k.end) {
        case End::kDelete:
        case End::kDeleteOnClose:
          c.socket.release();
          delete &s;
          break;
        case End::kClose:
          s.Close();
          break;
        case End::kCloseAndCreateAgain:
          s.Close();
          EXPECT_TRUE(s.Create());
          break;
      }
    };
    if (k.end == End::kDeleteOnClose) {
      raw->onClose = [end](AsyncProbe& s, int) { end(s); };
    } else {
      raw->onReceive = [end](AsyncProbe& s, int) { end(s); };
    }
    ASSERT_TRUE(test::RawSendAll(c.peer.Get(), "data", 4));
    if (k.end == End::kDeleteOnClose) {
      c.peer.Close();
    }
    ASSERT_TRUE(test::PumpUntil([&] { return notices.load() == 1; }));
    test::RunLoopPasses(kQuietPasses);
    EXPECT_EQ(notices.load(), 1);
    EXPECT_EQ(destroyed.load(), k.end == End::kDelete || k.end == End::kDeleteOnClose);
  }
}

// A peek for a whole unit larger than the kernel's receive buffer: the
// socket reads ahead past the buffer, so the peek completes.
TEST_F(AsyncNotice, PeekLargerThanTheKernelReceiveBufferCompletes) {
  constexpr int kBig = 8 * 1024 * 1024;
  Connection c;
  ASSERT_TRUE(c.Open());
  test::RawSetReceiveBuffer(detail::NativeDescriptor(c.socket->m_hSocket), 256 * 1024);
  std::string got;
  std::string unit(kBig, '\0');
  c.socket->onReceive = [&](AsyncProbe& s, int) {
    if (s.Receive(unit.data(), kBig, MSG_PEEK) == kBig) {
      EXPECT_EQ(s.Receive(unit.data(), kBig, 0), kBig);
      got = unit;
    }
  };
  const std::string sent = test::Pattern(kBig);
  std::thread writer([&] { EXPECT_TRUE(test::RawSendAll(c.peer.Get(), sent.data(), sent.size())); });
  const bool done = test::PumpUntil([&] { return !got.empty(); }, std::chrono::seconds(60));
  writer.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(got == sent);
}

TEST_F(AsyncNotice, ConnectThatIsRefusedIsNoticedWithTheError) {
  int port = 0;
  Fd bound = test::RawBoundNotListening(&port);
  AsyncProbe socket;
  ASSERT_TRUE(socket.Create());
  if (!socket.Connect("127.0.0.1", static_cast<UINT>(port))) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
      ASSERT_TRUE(test::PumpUntil([&] { return socket.connects.load() == 1; }));
      EXPECT_EQ(socket.connectError.load(), WSAECONNREFUSED);
    } else {
      EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }
  } else {
    ADD_FAILURE() << "connected to a port that does not listen";
  }
  test::RunLoopPasses(kQuietPasses);
  EXPECT_LE(socket.connects.load(), 1);
  EXPECT_EQ(socket.receives.load() + socket.closes.load() + socket.sends.load(), 0);
}

// A non-blocking send that finds no room says so and brings OnSend once
// room has come.
TEST_F(AsyncNotice, SendThatWouldBlockIsFollowedBySendNotice) {
  Connection c;
  ASSERT_TRUE(c.Open());
  test::RawSetReceiveBuffer(c.peer.Get(), 64 * 1024);
  test::RawSetSendBuffer(detail::NativeDescriptor(c.socket->m_hSocket), 64 * 1024);
  const std::string chunk(64 * 1024, 'w');
  std::size_t sent = 0;
  for (int i = 0; i < 10000; ++i) {
    const int n = c.socket->Send(chunk.data(), static_cast<int>(chunk.size()));
    if (n == SOCKET_ERROR) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  const int sends = c.socket->sends.load();
  test::RunLoopPasses(kQuietPasses);
  EXPECT_EQ(c.socket->sends.load(), sends);
  EXPECT_EQ(test::RawReceive(c.peer.Get(), sent).size(), sent);
  EXPECT_TRUE(test::PumpUntil([&] { return c.socket->sends.load() == sends + 1; }));
}

}  // namespace
}  // namespace wirekit
