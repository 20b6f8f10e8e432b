// 1000 text connections on one listener thread: every accepted node lives
// on that thread and echoes each message it gets; 1000 client nodes on a
// second thread send messages of every length up to the largest and check
// each echo byte for byte, in order. Then, with all 2000 nodes connected
// and idle, the process costs about no processor time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faults/OwnerLoop.h"
#include "load/LoadSupport.h"
#include "support/Support.h"
#include "support/TextEchoServer.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"

namespace wirekit::test {
namespace {

constexpr int kConnections = 1000;
constexpr int kRounds = 12;

std::size_t LengthOf(int connection, int round) {
  // From the empty text to the longest a node receives (2047 bytes).
  return static_cast<std::size_t>((connection * 131 + round * 977) % CNetTextNode::kWindow);
}

std::string TextOf(int connection, int round) {
  return LoadPattern(LengthOf(connection, round), static_cast<unsigned>(connection), static_cast<unsigned>(round), true);
}

// The connecting side: one node per connection, on another thread.
struct Clients {
  struct Client {
    Clients* owner = nullptr;
    int index = 0;
    std::unique_ptr<CNetTextNode> node;
    std::vector<std::string> echoes;  // the clients' thread
  };

  static void Received(CString text, void* user) {
    auto* client = static_cast<Client*>(user);
    const int round = static_cast<int>(client->echoes.size());
    const std::string got(text.GetString(), static_cast<std::size_t>(text.GetLength()));
    if (round >= kRounds || got != TextOf(client->index, round)) {
      client->owner->wrong.fetch_add(1);
    }
    client->echoes.push_back(got);
    client->owner->received.fetch_add(1);
  }

  std::vector<std::unique_ptr<Client>> clients;
  std::atomic<int> connected{0};
  std::atomic<int> received{0};
  std::atomic<int> wrong{0};
  std::atomic<int> failedSends{0};
};

TEST(TextLoad, ThousandConnectionsOnOneListenerThreadEchoEveryByte) {
  ASSERT_TRUE(RaiseOpenFileLimit(3 * kConnections + 100)) << "cannot raise the open-file limit";
  // The accepting side: the listener and every accepted node, on one thread.
  TextEchoServer server;
  Clients clients;
  OwnerLoop serverThread([&] {
    server.peers.clear();
    server.listener.Destroy();
  });
  OwnerLoop clientThread([&] { clients.clients.clear(); });

  int port = 0;
  bool listening = false;
  ASSERT_TRUE(serverThread.Run(
      [&] {
        CString address;
        UINT local = 0;
        listening = server.listener.Create(0, &TextEchoServer::Accept, &server) == 1 &&
                    server.listener.GetSockName(address, local) != 0;
        port = static_cast<int>(local);
      },
      kPatience));
  ASSERT_TRUE(listening);

  // Connects one after the other (each blocks its thread until made); the
  // listener's thread accepts meanwhile.
  clientThread.Post([&] {
    for (int i = 0; i < kConnections; ++i) {
      auto client = std::make_unique<Clients::Client>();
      client->owner = &clients;
      client->index = i;
      client->node = std::make_unique<CNetTextNode>(&Clients::Received, client.get());
      if (client->node->Create("127.0.0.1", port) == 1) {
        clients.connected.fetch_add(1);
      }
      clients.clients.push_back(std::move(client));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return clients.connected.load() == kConnections && server.accepted.load() == kConnections; },
                        std::chrono::seconds(60)))
      << clients.connected.load() << " connected, " << server.accepted.load() << " accepted";

  // Round by round, every client sends one message; the echoes come back
  // to the clients' thread between the rounds.
  for (int round = 0; round < kRounds; ++round) {
    clientThread.Post([&, round] {
      for (auto& client : clients.clients) {
        if (client->node->SendText(CString(TextOf(client->index, round).c_str())) != 1) {
          clients.failedSends.fetch_add(1);
        }
      }
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return clients.received.load() >= kConnections * kRounds; }, std::chrono::seconds(60)))
      << clients.received.load() << " of " << kConnections * kRounds << " echoes";
  EXPECT_EQ(0, clients.failedSends.load());
  EXPECT_EQ(0, server.failedEchoes.load()) << "echoes that could not be sent";
  EXPECT_EQ(0, clients.wrong.load()) << "echoes that differ from the text sent, or came out of order";
  ASSERT_TRUE(clientThread.Run(
      [&] {
        for (auto& client : clients.clients) {
          EXPECT_EQ(static_cast<std::size_t>(kRounds), client->echoes.size()) << "connection " << client->index;
        }
      },
      kPatience));

  const auto idle = IdleCpu();
  RecordProperty("idle_cpu_us", static_cast<int>(idle.count()));
  EXPECT_LT(idle, kIdleCpuLimit) << "2000 idle nodes cost " << idle.count() << " us of processor time in a second";

  clientThread.Quit();
  serverThread.Quit();
}

}  // namespace
}  // namespace wirekit::test
