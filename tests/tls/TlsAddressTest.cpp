// TLS over either family and over names of several addresses: one
// dual-stack TLS listener serves IPv6 and IPv4 peers alike; a record stream
// carries records larger than the read-ahead over TLS on either family
// byte for byte; a client given a name whose first address refuses goes on
// to the next one and runs its handshake there, checking the certificate
// against the name it was given.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netstream/StreamTestUtil.h"
#include "nettext/NetTextHarness.h"
#include "support/HostsFile.h"
#include "support/Support.h"
#include "support/TextEchoServer.h"
#include "support/TlsFixtures.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit::test {
namespace {

// A TLS text server that echoes every message from its node's callback (so
// the answer is held for the loop's idle push), on a thread of its own,
// listening on `bind` (empty: every address of both families).
class EchoThread {
 public:
  explicit EchoThread(std::string bind = "") : m_thread([this, bind] { Run(bind); }) {
    WaitUntil([&] { return m_port.load() != 0; });
  }
  EchoThread(const EchoThread&) = delete;
  EchoThread& operator=(const EchoThread&) = delete;
  ~EchoThread() {
    m_stop = true;
    m_thread.join();
  }
  int Port() const { return m_port.load(); }
  int Accepted() const { return m_accepted.load(); }
  int TlsPeers() const { return m_tlsPeers.load(); }
  // The address of the last peer that counted as TLS, as its accepted
  // socket tells it.
  std::string LastPeer() const {
    std::lock_guard lock(m_mutex);
    return m_lastPeer;
  }

 private:
  void Run(const std::string& bind) {
    TextEchoServer server;
    EXPECT_TRUE(server.listener.SetTls(ServerTls()));
    if (!bind.empty()) {
      server.listener.SetBindAddress(bind.c_str());
    }
    CString address;
    UINT port = 0;
    if (!server.listener.Create(0, &TextEchoServer::Accept, &server) || !server.listener.GetSockNameEx(address, port)) {
      ADD_FAILURE() << "the TLS echo server did not start on '" << bind << "'";
      m_port = -1;
      return;
    }
    m_port = static_cast<int>(port);
    // A peer counts as TLS once its session has told its protocol (before
    // it closes, which ends the session).
    std::vector<bool> tls;
    PumpUntil(
        [&] {
          m_accepted = server.accepted.load();
          tls.resize(server.peers.size(), false);
          for (std::size_t i = 0; i < server.peers.size(); ++i) {
            CNetTextNode& node = *server.peers[i]->node;
            if (!tls[i] && !node.GetTlsDescription().IsEmpty()) {
              tls[i] = true;
              CString address;
              UINT peerPort = 0;
              node.GetPeerNameEx(address, peerPort);
              std::lock_guard lock(m_mutex);
              m_lastPeer = address.GetString();
            }
          }
          m_tlsPeers = static_cast<int>(std::count(tls.begin(), tls.end(), true));
          return m_stop.load();
        },
        std::chrono::seconds(100));
  }

  std::atomic<bool> m_stop{false};
  std::atomic<int> m_port{0};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_tlsPeers{0};
  mutable std::mutex m_mutex;
  std::string m_lastPeer;
  std::thread m_thread;
};

constexpr int kBurst = 40;

TEST(TlsAddressFamilies, OneDualStackListenerEchoesTlsNodesOfBothFamilies) {
  EchoThread server;
  ASSERT_GT(server.Port(), 0);
  struct Row {
    const char* host;
    const char* peer;  // as GetPeerNameEx tells it
  };
  const Row rows[] = {{"::1", "::1"}, {"[::1]", "::1"}, {"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}};
  int connected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    Inbox inbox;
    CNetTextNode node(&CollectText, &inbox);
    ASSERT_TRUE(node.SetTls(ClientTls()));
    node.SetConnectTimeout(5000);
    ASSERT_EQ(node.Create(row.host, server.Port()), 1) << node.GetTlsError().GetString();
    ++connected;
    CString peer;
    UINT port = 0;
    ASSERT_TRUE(node.GetPeerNameEx(peer, port));
    EXPECT_EQ(std::string(peer.GetString()), row.peer);
    EXPECT_EQ(node.GetTlsDescription().Left(8), CString("TLSv1.3 "));
    std::vector<std::string> sent;
    for (int i = 0; i < kBurst; ++i) {
      sent.push_back(std::string(row.host) + " #" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 37), 'x'));
      ASSERT_EQ(node.SendText(sent.back().c_str()), 1);
    }
    // Every answer was sent from a callback of the server's loop and held
    // until that loop ran out of work: none may stay behind.
    ASSERT_TRUE(PumpUntil([&] { return inbox.texts.size() >= sent.size() || !IsOpen(node); }))
        << inbox.texts.size() << " of " << sent.size() << " answers";
    EXPECT_EQ(inbox.texts, sent);
    // The listener's accepted socket of this family got its TLS settings.
    EXPECT_TRUE(WaitUntil([&] { return server.TlsPeers() == connected; }))
        << server.Accepted() << " accepted, " << server.TlsPeers() << " of them over TLS";
    EXPECT_EQ(server.LastPeer(), node.GetSockNameEx(peer, port) ? std::string(peer.GetString()) : "?");
  }
  EXPECT_EQ(server.Accepted(), connected);
}

// Record streams over TLS with records larger than the read-ahead: each
// record is read into a block lent to the socket, which must get the
// plaintext, whole and in order.
struct LargeRecordCase {
  const char* host;
  int size;
  bool serverSends;
};

class TlsLargeRecords : public ::testing::TestWithParam<LargeRecordCase> {};

TEST_P(TlsLargeRecords, ArriveByteExactOverEitherFamily) {
  const LargeRecordCase& c = GetParam();
  CNetStream server;
  CNetStream client;
  ASSERT_TRUE(server.SetTls(ServerTls()));
  ASSERT_TRUE(client.SetTls(ClientTls()));
  ASSERT_GT(StartPair(server, client, c.size, c.serverSends, c.host), 0);
  CNetStream& sender = c.serverSends ? server : client;
  CNetStream& receiver = c.serverSends ? client : server;
  constexpr int kRecords = 6;
  std::vector<std::vector<char>> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(Pattern(c.size, i + 1));
    ASSERT_EQ(sender.Send(records.back().data(), c.size), 1);
  }
  std::vector<char> got;
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_TRUE(ReceiveRecord(receiver, c.size, got));
    ASSERT_TRUE(got == records[static_cast<std::size_t>(i)]) << "the record's bytes differ";
  }
  EXPECT_TRUE(WaitUntil([&] { return sender.GetUnansweredCount() == 0; }));
  EXPECT_EQ(receiver.Receive(got.data(), c.size), 0) << "a record arrived that was never sent";
  client.Destroy();
  server.Destroy();
}

const LargeRecordCase kLargeRecordCases[] = {
    {"::1", 300000, false},      {"::1", 300000, true},      {"::1", (1 << 20) + 7, false},
    {"127.0.0.1", 300000, true}, {"127.0.0.1", (1 << 20) + 7, false},
};

std::string LargeRecordName(const ::testing::TestParamInfo<LargeRecordCase>& info) {
  const LargeRecordCase& c = info.param;
  return std::string(c.host[0] == ':' ? "IPv6_" : "IPv4_") + std::to_string(c.size) +
         (c.serverSends ? "_ServerSends" : "_ClientSends");
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, TlsLargeRecords, ::testing::ValuesIn(kLargeRecordCases), LargeRecordName);

// Whether a plain connect to `address`:`port` is refused.
bool Refused(const std::string& address, int port) {
  sockaddr_storage peer{};
  socklen_t length = 0;
  if (address.find(':') != std::string::npos) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&peer);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
    length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&peer);
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &four->sin_addr);
    length = sizeof *four;
  }
  const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// An event socket's connect that does not block, told by OnConnect.
class NoticedConnect final : public CAsyncSocket {
 public:
  void OnConnect(int nErrorCode) override {
    ++notices;
    error = nErrorCode;
  }
  int notices = 0;
  int error = -1;
};

struct NamedClient {
  const char* name;
  // Connects to `host`:`port` over TLS; 1 connected (its peer's address in
  // *peer where the client tells it), 0 failed (the reason in *why).
  std::function<int(const char* host, int port, std::string* peer, std::string* why)> connect;
};

std::vector<NamedClient> NamedClients() {
  return {
      {"TextNode",
       [](const char* host, int port, std::string* peer, std::string* why) {
         CNetTextNode node;
         node.SetTls(ClientTls());
         node.SetConnectTimeout(5000);
         const int ok = node.Create(host, port);
         CString address;
         UINT peerPort = 0;
         if (ok && node.GetPeerNameEx(address, peerPort)) {
           *peer = address.GetString();
         }
         *why = node.GetTlsError().GetString();
         return ok;
       }},
      {"EventSocketThatDoesNotBlock",
       [](const char* host, int port, std::string* peer, std::string* why) {
         NoticedConnect socket;
         socket.SetTls(ClientTls());
         if (!socket.Create()) {
           return 0;
         }
         if (!socket.Connect(host, static_cast<UINT>(port)) && socket.GetLastError() != WSAEWOULDBLOCK) {
           return 0;
         }
         if (!PumpUntil([&] { return socket.notices > 0; })) {
           *why = "no OnConnect";
           return 0;
         }
         EXPECT_FALSE(PumpUntil([&] { return socket.notices > 1; }, std::chrono::milliseconds(100))) << "OnConnect twice";
         *why = socket.GetTlsError().GetString();
         CString address;
         UINT peerPort = 0;
         if (socket.error == 0 && socket.GetPeerNameEx(address, peerPort)) {
           *peer = address.GetString();
         }
         return socket.error == 0 && !socket.GetTlsDescription().IsEmpty() ? 1 : 0;
       }},
      {"RecordStream",
       [](const char* host, int port, std::string*, std::string* why) {
         CNetStream stream;
         stream.SetTls(ClientTls());
         stream.SetConnectTimeout(5000);
         stream.CreateClient(host, port, 64, 1);
         WaitUntil([&] {
           const NetStreamState s = stream.GetState();
           return s == NetStreamState::kIdle || s == NetStreamState::kConnected;
         });
         *why = stream.GetTlsError().GetString();
         return stream.GetState() == NetStreamState::kConnected && stream.GetStartError() == 0 ? 1 : 0;
       }},
      {"BlockingStream",
       [](const char* host, int port, std::string* peer, std::string* why) {
         CKSocketStream stream;
         stream.SetTls(ClientTls());
         stream.SetConnectTimeout(5000);
         const int ok = stream.Create(host, port, 64);
         CString address;
         unsigned int peerPort = 0;
         if (ok && stream.GetPeerNameEx(address, &peerPort)) {
           *peer = address.GetString();
         }
         *why = stream.GetTlsError().GetString();
         return ok;
       }},
  };
}

TEST(TlsNames, AClientGoesOnPastARefusedFirstAddressAndChecksTheNameItWasGiven) {
  // Both names have both loopback addresses, which the server's certificate
  // carries; only wk-two.test is a name in it.
  const std::string hosts =
      "127.0.0.1 localhost\n::1 wk-two.test\n127.0.0.1 wk-two.test\n::1 wk-other.test\n127.0.0.1 wk-other.test\n";
  std::vector<std::string> order;
  std::thread resolving([&] {
    if (UseHostsFile(hosts)) {
      order = ResolvedAddresses("wk-two.test");
    }
  });
  resolving.join();
  if (HasFailure()) {
    GTEST_SKIP() << "no private hosts file here (needs root)";
  }
  ASSERT_EQ(order.size(), 2u);
  // Only the second address listens.
  EchoThread server(order[1]);
  ASSERT_GT(server.Port(), 0);
  if (!Refused(order[0], server.Port())) {
    GTEST_SKIP() << order[0] << " port " << server.Port() << " is taken by something else";
  }
  std::thread clients([&] {
    if (!UseHostsFile(hosts)) {
      return;
    }
    for (const NamedClient& client : NamedClients()) {
      SCOPED_TRACE(client.name);
      std::string peer;
      std::string why;
      EXPECT_EQ(client.connect("wk-two.test", server.Port(), &peer, &why), 1) << why;
      if (!peer.empty()) {
        EXPECT_EQ(peer, order[1]);
      }
      peer.clear();
      why.clear();
      // The same addresses under a name the certificate does not carry: the
      // address that answers is in it, but the name given is what counts.
      EXPECT_EQ(client.connect("wk-other.test", server.Port(), &peer, &why), 0);
      EXPECT_NE(why.find("not accepted"), std::string::npos) << why;
    }
  });
  clients.join();
}

}  // namespace
}  // namespace wirekit::test
