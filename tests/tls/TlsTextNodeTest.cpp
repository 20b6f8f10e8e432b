// Text nodes over TLS through the event sockets: the messages arrive as
// over plain TCP, and every way a handshake can go wrong ends that
// connection with WSAETLSFAILED and a reason, delivering nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "nettext/NetTextHarness.h"
#include "support/Support.h"
#include "support/TlsFixtures.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;

// A TLS text server on this thread.
struct TlsServer {
  // Checks with EXPECT because gtest's ASSERT macros return from the function and cannot stand in
  // a constructor; a test therefore goes on after a failure here.
  explicit TlsServer(const TlsSettings& settings) {
    EXPECT_TRUE(server.Listener().SetTls(settings)) << server.Listener().GetTlsError().GetString();
    EXPECT_TRUE(server.Start());
  }
  Server server;
};

// A client node on a thread of its own (its blocking connect waits for
// the server's handshake, which this thread's loop runs).
class ClientThread {
 public:
  // The closure copies the settings, port and text, since the thread may still run after this
  // constructor's parameters are gone. m_thread is declared last so that every field Run writes is
  // constructed before the thread starts.
  ClientThread(TlsSettings settings, int port, std::string send, std::size_t expect, DWORD connectTimeout = 10000)
      : m_thread([=, this] { Run(settings, port, send, expect, connectTimeout); }) {}
  ~ClientThread() { Join(); }
  // The joinable check lets the destructor call this again after a test has; joining twice would
  // throw.
  void Join() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

  // Stays -1 until Run has an outcome. A refused SetTls gives 0 with error still 0 and tlsError
  // empty, unlike a failed Create.
  std::atomic<int> created{-1};
  std::atomic<int> error{0};
  // Neither this string nor the inbox has a lock: the join is what makes the client thread's
  // writes visible to the test.
  std::string tlsError;  // after Join
  Inbox inbox;           // after Join

 private:
  void Run(const TlsSettings& settings, int port, const std::string& send, std::size_t expect, DWORD timeout) {
    CNetTextNode node(&CollectText, &inbox);
    node.SetConnectTimeout(timeout);
    if (!node.SetTls(settings)) {
      created = 0;
      return;
    }
    const int ok = node.Create("127.0.0.1", port);
    // Read straight after Create, before another socket call on this thread can replace the code.
    error = ok ? 0 : WSAGetLastError();
    tlsError = node.GetTlsError().GetString();
    created = ok;
    if (!ok) {
      return;
    }
    node.SendText(send.c_str());
    // The second condition ends the wait when the server closes before all expected texts came.
    PumpUntil([&] { return inbox.texts.size() >= expect || !IsOpen(node); });
  }

  std::thread m_thread;
};

TEST(TlsTextNode, MessagesCrossBothWaysAsOverPlainTcp) {
  TlsServer tls(ServerTls());
  ClientThread client(ClientTls(), tls.server.Port(), "hello", 2);
  ASSERT_TRUE(tls.server.AwaitPeers(1));
  Peer& peer = tls.server.At(0);
  ASSERT_TRUE(PumpUntil([&] { return peer.inbox.texts.size() == 1; }));
  EXPECT_EQ(peer.inbox.texts[0], "hello");
  EXPECT_EQ(peer.node.GetTlsDescription().Left(8), CString("TLSv1.3 "));
  ASSERT_EQ(peer.node.SendText("world"), 1);
  // 2047 bytes is the longest text a node receives, so this tests the upper edge.
  ASSERT_EQ(peer.node.SendText(std::string(2047, 'w').c_str()), 1);
  // The client leaves once both came; its close reaches the node.
  ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
  client.Join();
  EXPECT_EQ(client.created, 1) << client.tlsError;
  ASSERT_EQ(client.inbox.texts.size(), 2u);
  EXPECT_EQ(client.inbox.texts[0], "world");
  EXPECT_EQ(client.inbox.texts[1], std::string(2047, 'w'));
}

TEST(TlsTextNode, APlainPeerAtATlsListenerDeliversNothing) {
  TlsServer tls(ServerTls());
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(tls.server.Port()));
  // The explicit length keeps both terminators, 5 + 1 + 5 + 1 = 12 bytes; without it the string
  // would stop at "hello".
  ASSERT_TRUE(raw.Send(std::string("hello\0world\0", 12)));
  ASSERT_TRUE(tls.server.AwaitPeers(1));
  Peer& peer = tls.server.At(0);
  ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
  EXPECT_TRUE(peer.inbox.texts.empty());
  EXPECT_NE(peer.node.GetTlsError().Find("TLS handshake failed"), -1) << peer.node.GetTlsError().GetString();
  EXPECT_TRUE(raw.SeesEnd());
}

TEST(TlsTextNode, ATlsClientAtAPlainListenerFailsWithTheTlsError) {
  RawPeer listening;
  const int port = listening.Listen();
  ASSERT_GT(port, 0);
  // From here to the join there is no ASSERT: an early return would destroy a joinable
  // std::thread, which terminates the process.
  std::thread plain([&] {
    auto accepted = listening.Accept();
    if (accepted) {
      accepted->Send(std::string("plain text\0", 11));
      accepted->SeesEnd();
    }
  });
  ClientThread client(ClientTls(), port, "never", 1);
  client.Join();
  plain.join();
  EXPECT_EQ(client.created, 0);
  EXPECT_EQ(client.error, WSAETLSFAILED);
  EXPECT_NE(client.tlsError.find("TLS handshake failed"), std::string::npos) << client.tlsError;
}

TEST(TlsTextNode, APeerThatNeverAnswersTheHandshakeEndsWithinTheConnectTimeout) {
  RawPeer listening;
  const int port = listening.Listen();
  ASSERT_GT(port, 0);
  // Declared outside the lambda so that the accepted connection outlives the thread and stays
  // open, leaving the client to run into its time-out and not a close.
  std::unique_ptr<RawPeer> accepted;
  std::thread silent([&] { accepted = listening.Accept(); });
  const auto start = Clock::now();
  ClientThread client(ClientTls(), port, "never", 1, 300);
  client.Join();
  silent.join();
  EXPECT_EQ(client.created, 0);
  EXPECT_EQ(client.error, WSAETLSFAILED);
  // Well above the 300 ms asked for, yet below ClientThread's default of 10000 ms, so a time-out
  // that was ignored would show.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(client.tlsError.find("not done"), std::string::npos) << client.tlsError;
}

TEST(TlsTextNode, AnAcceptedHandshakeThatStallsIsEndedAndDestroyIsPrompt) {
  TlsSettings settings = ServerTls();
  settings.dwHandshakeTimeout = 200;
  // Counted before the server exists and compared after the inner scope has destroyed it, so a
  // socket left behind by either stalled handshake shows as a difference.
  const std::size_t sockets = detail::OpenSocketCount();
  {
    TlsServer tls(settings);
    RawPeer raw;
    ASSERT_TRUE(raw.Connect(tls.server.Port()));
    ASSERT_TRUE(tls.server.AwaitPeers(1));
    Peer& peer = tls.server.At(0);
    ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
    EXPECT_NE(peer.node.GetTlsError().Find("not done within 200 ms"), -1) << peer.node.GetTlsError().GetString();
    EXPECT_TRUE(peer.inbox.texts.empty());

    // A second stalled peer, and the server goes while it waits.
    RawPeer stalled;
    ASSERT_TRUE(stalled.Connect(tls.server.Port()));
    ASSERT_TRUE(tls.server.AwaitPeers(2));
    const auto start = Clock::now();
    // Destroys the nodes, so the reference peer must not be used from here on.
    tls.server.Peers().clear();
    tls.server.Listener().Destroy();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_EQ(detail::OpenSocketCount(), sockets);
}

}  // namespace
}  // namespace wirekit::test
