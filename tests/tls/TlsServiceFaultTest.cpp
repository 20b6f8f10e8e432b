// The TLS fault rows over every service. Server side: a plain peer, a peer
// that stops in the middle of its handshake, and a peer that cuts its last
// record short and closes; client side: a plain server and a server whose
// certificate no settings trust. Each row must end that connection
// delivering nothing of it (a cut record never shows), leave a server
// serving the next, well-behaved peer, end within a second when destroyed,
// and leave no socket behind.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Ports.h"
#include "support/Support.h"
#include "support/TlsFixtures.h"
#include "support/TlsMemoryPipe.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr DWORD kStallLimitMs = 300;
constexpr int kUnit = 64;  // record and block size; texts are 63 bytes and a zero

// --- a peer whose bytes the test decides -------------------------------------

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(port);
  for (int i = 0; i < 200 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));  // a worker still opening its listener
  }
  return fd;
}

// True once the other end has closed (or reset) the connection.
bool SeesEnd(int fd, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
      return true;
    }
  }
  return false;
}

// Our TLS client session whose ciphertext the test carries by hand over a
// plain socket, so that it can send half a hello or cut a record short.
class HandClient {
 public:
  explicit HandClient(int port) : m_fd(Dial(port)) {
    std::string error;
    int code = 0;
    m_channel = detail::MakeTlsChannel(detail::MakeTlsConfig(ClientTls(), &error, &code),
                                       detail::TlsChannel::Role::kClient, "localhost", m_pipe.ClientEnd(), &error,
                                       &code);
  }
  ~HandClient() { ::close(m_fd); }

  std::string Hello() {
    m_channel->Handshake();
    return Take();
  }
  bool Handshake(milliseconds limit = kPatience) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const detail::TlsChannel::Want want = m_channel->Handshake();
      if (!Send(Take()) || want == detail::TlsChannel::Want::kFailed) {
        return false;
      }
      if (want == detail::TlsChannel::Want::kNothing) {
        return true;
      }
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buffer[16384];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          return false;
        }
        m_pipe.toClient->bytes.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return false;
  }
  // The ciphertext of `plain`, sealed as one unit.
  std::string Seal(const std::string& plain) {
    m_channel->Write(plain.data(), plain.size(), false);
    return Take();
  }
  bool Send(const std::string& bytes) { return bytes.empty() || SendAll(m_fd, bytes.data(), bytes.size()); }
  int Fd() const { return m_fd; }

 private:
  std::string Take() {
    std::string bytes = std::move(m_pipe.toServer->bytes);
    m_pipe.toServer->bytes.clear();
    return bytes;
  }

  const int m_fd;
  MemoryPipe m_pipe;
  std::unique_ptr<detail::TlsChannel> m_channel;
};

std::string Unit(char fill) { return std::string(kUnit - 1, fill) + '\0'; }

// --- the services as servers -------------------------------------------------

// One server behind a few calls, so that every row runs over each.
struct ServerUnderTest {
  const char* name;
  std::function<int(const TlsSettings&)> start;  // the port, 0 on failure
  std::function<std::string()> delivered;        // every byte handed to the application so far
  std::function<void()> destroy;
  // Runs the owner's loop (the text listener's thread is the test's).
  std::function<void()> pump = [] {};
  // The record stream takes one peer, whose handshake made it the stream's
  // for good (a cut record then stops the stream, as a lost peer does):
  // it neither closes that connection nor takes another.
  bool onePeer = false;
};

class Collector : public CNetStream2 {
 public:
  ~Collector() override { Destroy(); }
  void OnReceive(BYTE* pData, int nLength) override {
    std::lock_guard lock(mutex);
    if (nLength > 0) {
      bytes.append(reinterpret_cast<char*>(pData), static_cast<std::size_t>(nLength));
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}
  std::mutex mutex;
  std::string bytes;
};

void Collect(CString text, void* user) {
  *static_cast<std::string*>(user) += std::string(text.GetString()) + '\0';
}

struct TextServer {
  CNetTextListener listener;
  std::vector<std::unique_ptr<CNetTextNode>> nodes;
  std::string bytes;
  static int Accept(CNetTextListener* l, void* p) {
    auto* self = static_cast<TextServer*>(p);
    auto node = std::make_unique<CNetTextNode>(&Collect, &self->bytes);
    if (node->Create(l)) {
      self->nodes.push_back(std::move(node));
    }
    return 1;
  }
};

struct BlockingServer {
  CKSocketListener listener;
  CKSocketStream stream;
  std::thread acceptor;
  std::mutex mutex;
  std::string bytes;
  std::atomic<bool> stop{false};
  ~BlockingServer() { End(); }
  // As an application serves: one connection at a time, its blocks read
  // until it fails or ends, then the next.
  void Serve() {
    std::string block(kUnit, '\0');
    while (!stop) {
      if (stream.Create(&listener, kUnit) == 0) {
        continue;
      }
      while (!stop && stream.ReceiveData(block.data()) == 1) {
        std::lock_guard lock(mutex);
        bytes += block;
      }
      stream.Destroy();
    }
  }
  // The stream belongs to the serving thread: from here its socket is
  // only shut down (which ends a receive that waits), and the listener
  // closed (which ends an accept that waits).
  void End() {
    stop = true;
    shutdown(stream.GetSocket(), SD_BOTH);
    listener.Destroy();
    if (acceptor.joinable()) {
      acceptor.join();
    }
    stream.Destroy();
  }
};

std::vector<ServerUnderTest> Servers() {
  std::vector<ServerUnderTest> servers;
  {
    auto s = std::make_shared<TextServer>();
    servers.push_back({"TextListener",
                       [s](const TlsSettings& tls) {
                         if (!s->listener.SetTls(tls) || !s->listener.Create(0, &TextServer::Accept, s.get())) {
                           return 0;
                         }
                         CString address;
                         UINT port = 0;
                         s->listener.GetSockName(address, port);
                         return static_cast<int>(port);
                       },
                       [s] { return s->bytes; },
                       [s] {
                         s->nodes.clear();
                         s->listener.Destroy();
                       },
                       [] { PumpUntil([] { return false; }, milliseconds(20)); }});
  }
  {
    auto s = std::make_shared<CNetStream>();
    servers.push_back({"RecordReceiver",
                       [s](const TlsSettings& tls) {
                         if (!s->SetTls(tls)) {
                           return 0;
                         }
                         const int port = FreePort();
                         s->CreateServer(port, kUnit, 0, 0);
                         WaitUntil([&] { return s->GetState() != NetStreamState::kStarting; });
                         return s->GetState() == NetStreamState::kListening ? port : 0;
                       },
                       [s] {
                         std::string all;
                         std::string record(kUnit, '\0');
                         while (s->Receive(record.data(), kUnit) == kUnit) {
                           all += record;
                         }
                         return all;
                       },
                       [s] { s->Destroy(); },
                       [] {},
                       true});
  }
  {
    auto s = std::make_shared<Collector>();
    servers.push_back({"EventServer",
                       [s](const TlsSettings& tls) {
                         if (!s->SetTls(tls)) {
                           return 0;
                         }
                         s->Create(0, 0, kUnit);
                         return std::max(0, ListeningPort(*s));
                       },
                       [s] {
                         std::lock_guard lock(s->mutex);
                         return s->bytes;
                       },
                       [s] { s->Destroy(); }});
  }
  {
    auto s = std::make_shared<BlockingServer>();
    servers.push_back({"BlockingStream",
                       [s](const TlsSettings& tls) {
                         if (!s->listener.SetTls(tls) || s->listener.Create(0, nullptr) != 1) {
                           return 0;
                         }
                         SOCKADDR_IN a{};
                         int length = sizeof a;
                         getsockname(s->listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&a), &length);
                         s->acceptor = std::thread([s] { s->Serve(); });
                         return static_cast<int>((ntohs)(a.sin_port));
                       },
                       [s] {
                         std::lock_guard lock(s->mutex);
                         return s->bytes;
                       },
                       [s] { s->End(); }});
  }
  return servers;
}

enum class ServerFault { kPlainPeer, kStopsMidHandshake, kTruncatedRecordThenClose };

const char* NameOf(ServerFault fault) {
  switch (fault) {
    case ServerFault::kPlainPeer:
      return "PlainPeer";
    case ServerFault::kStopsMidHandshake:
      return "StopsMidHandshake";
    case ServerFault::kTruncatedRecordThenClose:
      return "TruncatedRecordThenClose";
  }
  return "?";
}

// Plays the fault against the server at `port`; true once the server has
// ended that connection.
bool Misbehave(ServerFault fault, int port, const std::function<void()>& pump) {
  HandClient peer(port);
  bool ended = false;
  const auto wait = [&](milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended && Clock::now() < deadline) {
      pump();
      ended = SeesEnd(peer.Fd(), milliseconds(10));
    }
  };
  switch (fault) {
    case ServerFault::kPlainPeer:
      peer.Send(Unit('p'));
      break;
    case ServerFault::kStopsMidHandshake: {
      const std::string hello = peer.Hello();
      peer.Send(hello.substr(0, hello.size() / 2));
      break;
    }
    case ServerFault::kTruncatedRecordThenClose: {
      // The handshake runs on the server's side only while it is pumped.
      std::thread pumping;
      std::atomic<bool> shaken{false};
      bool ok = false;
      const auto deadline = Clock::now() + kPatience;
      std::thread hands([&] {
        ok = peer.Handshake();
        shaken = true;
      });
      while (!shaken && Clock::now() < deadline) {
        pump();
      }
      hands.join();
      if (!ok) {
        return false;
      }
      const std::string record = peer.Seal(Unit('t'));
      peer.Send(record.substr(0, record.size() - 7));
      ::shutdown(peer.Fd(), SHUT_WR);
      break;
    }
  }
  wait(kPatience);
  return ended;
}

// A well-behaved TLS peer sends one unit; true when it went.
bool Behave(int port, const std::function<void()>& pump, char fill) {
  HandClient peer(port);
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread hands([&] {
    ok = peer.Handshake() && peer.Send(peer.Seal(Unit(fill)));
    done = true;
  });
  const auto deadline = Clock::now() + kPatience;
  while (!done && Clock::now() < deadline) {
    pump();
  }
  hands.join();
  return ok;
}

TEST(TlsServiceFaults, EveryServerEndsAMisbehavingTlsPeerAndServesTheNext) {
  const ServerFault faults[] = {ServerFault::kPlainPeer, ServerFault::kStopsMidHandshake,
                                ServerFault::kTruncatedRecordThenClose};
  TlsSettings settings = ServerTls();
  settings.dwHandshakeTimeout = kStallLimitMs;
  for (ServerFault fault : faults) {
    for (ServerUnderTest& server : Servers()) {
      SCOPED_TRACE(std::string(server.name) + " / " + NameOf(fault));
      const std::size_t sockets = detail::OpenSocketCount();
      const int port = server.start(settings);
      ASSERT_GT(port, 0);
      const bool ended = Misbehave(fault, port, server.pump);
      const bool tookThePeer = server.onePeer && fault == ServerFault::kTruncatedRecordThenClose;
      EXPECT_TRUE(ended || tookThePeer) << "the server kept the connection";
      server.pump();
      EXPECT_EQ(server.delivered(), "") << "bytes of a failed connection were delivered";
      if (!tookThePeer) {
        ASSERT_TRUE(Behave(port, server.pump, 'g'));
        EXPECT_TRUE(WaitUntil([&] {
          server.pump();
          return server.delivered() == Unit('g');
        })) << server.delivered().size();
      }
      const auto start = Clock::now();
      server.destroy();
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
      EXPECT_TRUE(WaitUntil([&] { return detail::OpenSocketCount() == sockets; }));
    }
  }
}

// --- the services as clients --------------------------------------------------

struct ClientUnderTest {
  const char* name;
  // Connects to 127.0.0.1:port with `tls`; 1 connected, 0 failed; the
  // reason goes to *why.
  std::function<int(int port, std::string* why)> connect;
};

std::vector<ClientUnderTest> Clients() {
  return {
      {"TextNode",
       [](int port, std::string* why) {
         CNetTextNode node;
         node.SetTls(ClientTls());
         node.SetConnectTimeout(5000);
         const int ok = node.Create("localhost", port);
         *why = node.GetTlsError().GetString();
         return ok;
       }},
      {"RecordStream",
       [](int port, std::string* why) {
         CNetStream stream;
         stream.SetTls(ClientTls());
         stream.CreateClient("localhost", port, kUnit, 1);
         WaitUntil([&] {
           const NetStreamState s = stream.GetState();
           return s == NetStreamState::kIdle || s == NetStreamState::kConnected;
         });
         *why = stream.GetTlsError().GetString();
         return stream.GetState() == NetStreamState::kConnected && stream.GetStartError() == 0 ? 1 : 0;
       }},
      {"EventStream",
       [](int port, std::string* why) {
         Collector stream;
         stream.SetTls(ClientTls());
         const int ok = stream.Create("localhost", port, 5000, kUnit);
         *why = stream.GetTlsError().GetString();
         return ok;
       }},
      {"BlockingStream",
       [](int port, std::string* why) {
         CKSocketStream stream;
         stream.SetTls(ClientTls());
         stream.SetConnectTimeout(5000);
         const int ok = stream.Create("localhost", port, kUnit);
         *why = stream.GetTlsError().GetString();
         return ok;
       }},
  };
}

// A server on a thread of its own for the client rows: plain bytes, or a
// TLS text listener with a certificate nobody here trusts.
class FarServer {
 public:
  explicit FarServer(bool tls) : m_thread([this, tls] { Run(tls); }) {
    WaitUntil([&] { return m_port.load() != 0; });
  }
  ~FarServer() {
    m_stop = true;
    m_thread.join();
  }
  int Port() const { return m_port.load(); }

 private:
  void Run(bool tls) {
    if (tls) {
      TextServer server;
      server.listener.SetTls(ServerTls(TestTlsFiles().untrusted));
      server.listener.Create(0, &TextServer::Accept, &server);
      CString address;
      UINT port = 0;
      server.listener.GetSockName(address, port);
      m_port = static_cast<int>(port);
      PumpUntil([&] { return m_stop.load(); }, std::chrono::seconds(60));
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 5);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    m_port = ntohs(a.sin_port);
    std::vector<int> accepted;
    while (!m_stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        const int c = ::accept(fd, nullptr, nullptr);
        const std::string plain = Unit('x');
        ::send(c, plain.data(), plain.size(), MSG_NOSIGNAL);
        accepted.push_back(c);
      }
    }
    for (int c : accepted) {
      ::close(c);
    }
    ::close(fd);
  }

  std::atomic<bool> m_stop{false};
  std::atomic<int> m_port{0};
  std::thread m_thread;
};

TEST(TlsServiceFaults, EveryClientRefusesAServerItMustNotTalkTo) {
  struct Row {
    const char* name;
    bool tls;
    const char* word;
  };
  const Row rows[] = {{"PlainServer", false, "TLS handshake failed"},
                      {"UntrustedServer", true, "not accepted"}};
  for (const Row& row : rows) {
    FarServer server(row.tls);
    for (const ClientUnderTest& client : Clients()) {
      SCOPED_TRACE(std::string(client.name) + " / " + row.name);
      const std::size_t sockets = detail::OpenSocketCount();
      std::string why;
      const auto start = Clock::now();
      EXPECT_EQ(client.connect(server.Port(), &why), 0);
      EXPECT_NE(why.find(row.word), std::string::npos) << why;
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
      EXPECT_TRUE(WaitUntil([&] { return detail::OpenSocketCount() == sockets; }));
    }
  }
}

}  // namespace
}  // namespace wirekit::test
