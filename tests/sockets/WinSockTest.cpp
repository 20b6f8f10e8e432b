// The plain Windows Sockets calls: addresses and names, the exchange over
// loopback, errors in the Windows Sockets numbering, and the socket table's
// promise that a close from another thread ends every wait on the handle.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "SocketTestUtil.h"
#include "support/Ports.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit {
namespace {

using namespace std::chrono_literals;
using test::Fd;

// A handle owned by the test.
class Handle {
 public:
  explicit Handle(SOCKET s = INVALID_SOCKET) : m_s(s) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  SOCKET Get() const { return m_s; }
  // Tests close early to provoke an effect, and the destructor then finds INVALID_SOCKET and does
  // nothing. A second closesocket on the same handle would fail and overwrite the thread's last
  // error.
  void Close() {
    if (m_s != INVALID_SOCKET) {
      wirekit::closesocket(m_s);
      m_s = INVALID_SOCKET;
    }
  }

 private:
  SOCKET m_s;
};

SOCKADDR_IN Loopback(int port) {
  SOCKADDR_IN addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = (wirekit::htons)(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = (wirekit::htonl)(0x7F000001u);
  return addr;
}

// Gives the port in host order, or -1 when the handle has no name to report.
int PortOf(SOCKET s) {
  SOCKADDR_IN addr{};
  int length = sizeof addr;
  if (wirekit::getsockname(s, reinterpret_cast<SOCKADDR*>(&addr), &length) == SOCKET_ERROR) {
    return -1;
  }
  return (wirekit::ntohs)(addr.sin_port);
}

// A listening handle on 127.0.0.1, port chosen by the system.
// A listener on 127.0.0.1 at `at` (0: a port the system picks).
SOCKET Listener(int* port, int at = 0) {
  const SOCKET s = wirekit::socket(AF_INET, SOCK_STREAM, 0);
  const SOCKADDR_IN addr = Loopback(at);
  if (wirekit::bind(s, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) != 0 || wirekit::listen(s, 5) != 0) {
    // No Handle owns the socket yet, so it must be closed here or the leak check at the end of the
    // test would count it.
    wirekit::closesocket(s);
    return INVALID_SOCKET;
  }
  *port = PortOf(s);
  return s;
}

// connect returns once the listener's queue has taken the connection, so a test can call this and
// then accept on the same thread without deadlock.
SOCKET Connected(int port) {
  const SOCKET s = wirekit::socket(AF_INET, SOCK_STREAM, 0);
  const SOCKADDR_IN addr = Loopback(port);
  if (wirekit::connect(s, reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) != 0) {
    wirekit::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// The leak counts are taken when the fixture is built, before the test body runs. TearDown runs
// after the body's locals are destroyed, so sockets held in Handle or Fd objects are already
// closed when the counts are compared.
class WinSock : public ::testing::Test {
 protected:
  void TearDown() override { m_leaks.Verify(); }
  test::LeakCheck m_leaks;
};

TEST_F(WinSock, DottedAddressesParseAsTheSystemDoes) {
  struct Case {
    const char* text;
    std::uint32_t expected;  // network order
  };
  const Case cases[] = {
      {"127.0.0.1", (wirekit::htonl)(0x7F000001u)},
      {"10.1.2.3", (wirekit::htonl)(0x0A010203u)},
      {"0.0.0.0", 0},
      {"1.2.3.256", INADDR_NONE},
      {"1.2.3.4.5", INADDR_NONE},
      {"localhost", INADDR_NONE},
      {"", INADDR_NONE},
      {"255.255.255.255", INADDR_NONE},  // the broadcast address reads as "none", as on the platform
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wirekit::inet_addr(c.text), c.expected);
  }
  EXPECT_EQ(wirekit::inet_addr(nullptr), INADDR_NONE);
  // The bytes C0, A8, 0A and 01 are 192, 168, 10 and 1.
  IN_ADDR in{(wirekit::htonl)(0xC0A80A01u)};
  EXPECT_STREQ(wirekit::inet_ntoa(in), "192.168.10.1");
}

TEST_F(WinSock, HostNameResolvesToItsIPv4Address) {
  const HOSTENT* host = wirekit::gethostbyname("localhost");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->h_addrtype, AF_INET);
  EXPECT_EQ(host->h_length, 4);
  bool loopback = false;
  // The list ends with a null pointer, and each entry is four raw bytes in network order. One
  // match is enough, since a host may list more addresses.
  for (char** p = host->h_addr_list; *p != nullptr; ++p) {
    std::uint32_t address = 0;
    std::memcpy(&address, *p, 4);
    loopback = loopback || address == (wirekit::htonl)(0x7F000001u);
  }
  EXPECT_TRUE(loopback);
}

// The .invalid domain is reserved and never resolves. The other names vary it with spaces, and
// with upper case and a trailing dot. Clearing the last error in each round keeps the code of the
// previous name from satisfying the check.
TEST_F(WinSock, UnresolvableNameFailsFastWithLastErrorSet) {
  for (const char* name : {"nosuchhost.invalid", "no such host", "wirekit-test.INVALID."}) {
    SCOPED_TRACE(name);
    WSASetLastError(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wirekit::gethostbyname(name), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  }
}

TEST_F(WinSock, LoopbackExchangeAndPeerClose) {
  int port = 0;
  Handle listening(Listener(&port));
  ASSERT_NE(listening.Get(), INVALID_SOCKET);
  Handle client(Connected(port));
  ASSERT_NE(client.Get(), INVALID_SOCKET);
  SOCKADDR_IN peer{};
  int peerLength = sizeof peer;
  Handle server(wirekit::accept(listening.Get(), reinterpret_cast<SOCKADDR*>(&peer), &peerLength));
  ASSERT_NE(server.Get(), INVALID_SOCKET);
  // 16 is the size of an IPv4 socket address, written back over the buffer length passed in.
  EXPECT_EQ(peerLength, 16);
  EXPECT_EQ((wirekit::ntohs)(peer.sin_port), PortOf(client.Get()));

  SOCKADDR_IN name{};
  int nameLength = sizeof name;
  ASSERT_EQ(wirekit::getpeername(client.Get(), reinterpret_cast<SOCKADDR*>(&name), &nameLength), 0);
  EXPECT_STREQ(wirekit::inet_ntoa(name.sin_addr), "127.0.0.1");
  EXPECT_EQ((wirekit::ntohs)(name.sin_port), port);

  // This much data may not fit in the socket buffers, so the blocking send needs its own thread
  // while this one reads. The send is expected to report the full size in one call, whereas recv
  // may return any part, hence the loop.
  const std::string data = test::Pattern(300000);
  std::thread writer([&] { EXPECT_EQ(wirekit::send(client.Get(), data.data(), static_cast<int>(data.size()), 0),
                                     static_cast<int>(data.size())); });
  std::string got(data.size(), '\0');
  int total = 0;
  while (total < static_cast<int>(data.size())) {
    const int n = wirekit::recv(server.Get(), got.data() + total, static_cast<int>(got.size()) - total, 0);
    ASSERT_GT(n, 0);
    total += n;
  }
  writer.join();
  EXPECT_EQ(got, data);

  // The writer has been joined, so nothing else uses the client handle, and all data has been
  // read. The 0 from recv can therefore only mean the orderly end of the stream.
  client.Close();
  char byte = 0;
  EXPECT_EQ(wirekit::recv(server.Get(), &byte, 1, 0), 0);
}

// The bound socket stays open during the test, which keeps the port from being taken by another
// program that might listen on it.
TEST_F(WinSock, ConnectToPortThatDoesNotListenIsRefused) {
  int port = 0;
  Fd bound = test::RawBoundNotListening(&port);
  ASSERT_TRUE(bound.Valid());
  Handle s(wirekit::socket(AF_INET, SOCK_STREAM, 0));
  const SOCKADDR_IN addr = Loopback(port);
  EXPECT_EQ(wirekit::connect(s.Get(), reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

// The refusal may come from bind or from listen, and either passes. The second socket is opened by
// hand because Listener closes its socket on failure, and that call could disturb the last error
// checked below.
TEST_F(WinSock, SecondListenerOnAPortFails) {
  int port = 0;
  Handle first(Listener(&port));
  ASSERT_NE(first.Get(), INVALID_SOCKET);
  Handle second(wirekit::socket(AF_INET, SOCK_STREAM, 0));
  const SOCKADDR_IN addr = Loopback(port);
  const bool refused = wirekit::bind(second.Get(), reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr) != 0 ||
                       wirekit::listen(second.Get(), 5) != 0;
  EXPECT_TRUE(refused);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(WinSock, ListenerRebindsAtOnceOverConnectionsInTimeWait) {
  // Not a port the system picks: once the first listener is gone, another
  // test's bind to port 0 or connect could be given that one before the
  // second bind here.
  const int chosen = test::FreePort();
  ASSERT_GT(chosen, 0);
  int port = 0;
  {
    Handle listening(Listener(&port, chosen));
    ASSERT_NE(listening.Get(), INVALID_SOCKET);
    Handle client(Connected(port));
    Handle server(wirekit::accept(listening.Get(), nullptr, nullptr));
    ASSERT_NE(server.Get(), INVALID_SOCKET);
    server.Close();  // the server closes first: its end waits in TIME_WAIT
    char byte = 0;
    // Reading 0 shows that the server's close has reached the client. Only then does the block end
    // and close the client, so the server side is the one that closed first.
    EXPECT_EQ(wirekit::recv(client.Get(), &byte, 1, 0), 0);
  }
  Handle again(wirekit::socket(AF_INET, SOCK_STREAM, 0));
  SOCKADDR_IN addr = Loopback(port);
  addr.sin_addr.s_addr = INADDR_ANY;
  EXPECT_EQ(wirekit::bind(again.Get(), reinterpret_cast<const SOCKADDR*>(&addr), sizeof addr), 0);
  EXPECT_EQ(wirekit::listen(again.Get(), 5), 0);
}

// POSIX hands out the lowest free descriptor number, so a handle that was just that number would
// come back at once. Opening the second socket straight after the close gives such reuse every
// chance to show.
TEST_F(WinSock, ClosedHandleIsNeverReusedAndFailsWithNotASocket) {
  const SOCKET first = wirekit::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_EQ(wirekit::closesocket(first), 0);
  Handle second(wirekit::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_NE(second.Get(), first);
  char byte = 0;
  EXPECT_EQ(wirekit::recv(first, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(wirekit::closesocket(first), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // The closed handle no longer leads to a system descriptor, so late calls cannot reach a socket
  // opened since.
  EXPECT_EQ(detail::NativeDescriptor(first), -1);
}

// The layer's own acknowledgement option is taken by an open handle;
// a short value or a closed handle is refused as any option would be.
TEST_F(WinSock, AckPromptlyOptionIsTakenAndCheckedLikeAnyOption) {
  Handle s(wirekit::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(s.Get(), INVALID_SOCKET);
  const int on = 1;
  const auto* value = reinterpret_cast<const char*>(&on);
  EXPECT_EQ(wirekit::setsockopt(s.Get(), IPPROTO_TCP, TCP_ACK_PROMPTLY, value, sizeof on), 0);
  // A length of 1 is too short for the int that the option takes.
  EXPECT_EQ(wirekit::setsockopt(s.Get(), IPPROTO_TCP, TCP_ACK_PROMPTLY, value, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  const SOCKET closed = wirekit::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(wirekit::closesocket(closed), 0);
  EXPECT_EQ(wirekit::setsockopt(closed, IPPROTO_TCP, TCP_ACK_PROMPTLY, value, sizeof on), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// The 0 shows that a new thread does not inherit the WSAEINVAL set here, and the last check shows
// that its own WSAECONNRESET does not leak back.
TEST_F(WinSock, LastErrorIsPerThread) {
  WSASetLastError(WSAEINVAL);
  std::thread other([] {
    EXPECT_EQ(WSAGetLastError(), 0);
    WSASetLastError(WSAECONNRESET);
  });
  other.join();
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// The waits that other threads have in progress on a handle all end when
// the handle is closed: select reports it ready, recv and accept fail.
TEST_F(WinSock, CloseFromAnotherThreadEndsEveryWait) {
  int port = 0;
  Handle listening(Listener(&port));
  Handle client(Connected(port));
  Handle server(wirekit::accept(listening.Get(), nullptr, nullptr));
  ASSERT_NE(server.Get(), INVALID_SOCKET);

  // Close resets the Handle to INVALID_SOCKET, so the threads work on copies of the original
  // values and never read the Handle while it changes.
  const SOCKET watchedListener = listening.Get();
  const SOCKET watchedServer = server.Get();
  std::atomic<int> ended{0};
  std::atomic<int> tids[3] = {0, 0, 0};
  // -2 is a result that neither select nor recv gives, so a call that never returned cannot pass
  // for one that did.
  int selectResult = -2;
  bool reportedReady = false;
  std::thread selecting([&] {
    tids[0] = test::CurrentTid();
    fd_set readable;
    FdSetZero(&readable);
    FdSetAdd(watchedListener, &readable);
    // With no timeout and no client connecting, only the close can end this wait.
    selectResult = wirekit::select(0, &readable, nullptr, nullptr, nullptr);
    reportedReady = FdSetHas(watchedListener, &readable);
    ++ended;
  });
  int recvResult = -2;
  int recvError = 0;
  std::thread receiving([&] {
    tids[1] = test::CurrentTid();
    char byte = 0;
    recvResult = wirekit::recv(watchedServer, &byte, 1, 0);
    recvError = WSAGetLastError();
    ++ended;
  });
  SOCKET acceptResult = 0;
  std::thread accepting([&] {
    tids[2] = test::CurrentTid();
    acceptResult = wirekit::accept(watchedListener, nullptr, nullptr);
    ++ended;
  });
  // Each thread first publishes its id and must then be asleep in the kernel. Closing sooner could
  // let a call start on a handle already closed, which is a different case with a different error.
  for (auto& tid : tids) {
    ASSERT_TRUE(test::WaitUntil([&] { return tid.load() != 0; }));
    ASSERT_TRUE(test::WaitUntilSleeping(tid.load()));
  }
  EXPECT_EQ(ended.load(), 0);
  // Closing the listener has to end two waits, the select and the accept; closing the server
  // handle ends the recv.
  listening.Close();
  server.Close();
  EXPECT_TRUE(test::WaitUntil([&] { return ended.load() == 3; }));
  // The results are plain variables, so they may be read only after the joins.
  selecting.join();
  receiving.join();
  accepting.join();
  EXPECT_EQ(selectResult, 1);
  EXPECT_TRUE(reportedReady);
  EXPECT_EQ(recvResult, SOCKET_ERROR);
  // A wait cut short by the close gives WSAEINTR, while a call begun on a closed handle gives
  // WSAENOTSOCK.
  EXPECT_EQ(recvError, WSAEINTR);
  EXPECT_EQ(acceptResult, INVALID_SOCKET);
}

TEST_F(WinSock, SelectReportsReadinessAndTimesOut) {
  int port = 0;
  Handle listening(Listener(&port));
  fd_set readable;
  FdSetZero(&readable);
  FdSetAdd(listening.Get(), &readable);
  // Zero seconds and 20000 microseconds, so 20 ms with nobody connecting: the result is 0 and the
  // handle is removed from the set.
  const TIMEVAL brief{0, 20000};
  EXPECT_EQ(wirekit::select(0, &readable, nullptr, nullptr, &brief), 0);
  EXPECT_FALSE(FdSetHas(listening.Get(), &readable));

  Handle client(Connected(port));
  // select rewrites the sets it is given, so they have to be filled again before each call.
  FdSetZero(&readable);
  FdSetAdd(listening.Get(), &readable);
  fd_set writable;
  FdSetZero(&writable);
  FdSetAdd(client.Get(), &writable);
  const TIMEVAL patient{10, 0};
  // The result counts ready handles over both sets: the listener with a waiting connection and the
  // client with room to send make 2.
  EXPECT_EQ(wirekit::select(0, &readable, &writable, nullptr, &patient), 2);
  EXPECT_TRUE(FdSetHas(listening.Get(), &readable));
  EXPECT_TRUE(FdSetHas(client.Get(), &writable));

  // The value is copied before Close clears it. A handle that is closed before select begins fails
  // the whole call; it is not reported as ready.
  const SOCKET gone = client.Get();
  client.Close();
  FdSetZero(&readable);
  FdSetAdd(gone, &readable);
  EXPECT_EQ(wirekit::select(0, &readable, nullptr, nullptr, &brief), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// send on a connection that the peer has reset reports the reset and
// raises no SIGPIPE (which would end this test program).
TEST_F(WinSock, SendToResetPeerFailsWithoutSignal) {
  int port = 0;
  Fd raw = test::RawListen(&port);
  Handle client(Connected(port));
  Fd peer = test::RawAccept(raw.Get());
  ASSERT_TRUE(peer.Valid());
  test::RawReset(peer);
  const std::string chunk(4096, 'x');
  int result = 0;
  // Early sends may still succeed if the reset has not been processed yet, so sending repeats
  // until one fails. The limit of 1000 chunks, about 4 MB, ends the test if none does.
  for (int i = 0; i < 1000 && result != SOCKET_ERROR; ++i) {
    result = wirekit::send(client.Get(), chunk.data(), static_cast<int>(chunk.size()), 0);
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// The empty body is enough, but a handler must exist: an ignored signal would not interrupt the
// call, and the default action of SIGUSR1 would end the process.
void IgnoreSignal(int) {}

// A signal that interrupts a blocking recv (no SA_RESTART) does not end
// it: the call goes on and returns the bytes when they come.
TEST_F(WinSock, InterruptedReceiveIsRetried) {
  struct sigaction action {};
  action.sa_handler = &IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // Signal actions belong to the whole process, so the old one is kept and put back at the end for
  // the tests that follow.
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int port = 0;
  Fd raw = test::RawListen(&port);
  Handle client(Connected(port));
  Fd peer = test::RawAccept(raw.Get());
  std::atomic<int> tid{0};
  int got = 0;
  char byte = 0;
  std::thread receiving([&] {
    tid = test::CurrentTid();
    got = wirekit::recv(client.Get(), &byte, 1, 0);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return tid.load() != 0; }));
  // Each round waits for the thread to be asleep before it signals, so from the second round on
  // this also shows that the receive went back to waiting after the signal before.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(test::WaitUntilSleeping(tid.load()));
    ::pthread_kill(receiving.native_handle(), SIGUSR1);
  }
  // The byte is sent only after the five signals, so a recv that gave up on an interruption would
  // return without it and fail the checks below.
  ASSERT_TRUE(test::RawSendAll(peer.Get(), "z", 1));
  receiving.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'z');
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace wirekit
