// A text server for tests that need a peer which answers: the listener and
// every node it accepts live on the thread that created the listener, and
// each node sends back every message it gets. Accepts and echoes that
// failed are counted, for the tests whose point they are.
//
// Distinct objects: safe. Shared objects: the counters may be read from any
// thread; everything else belongs to the listener's thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"

namespace wirekit::test {

struct TextEchoServer {
  struct Peer {
    TextEchoServer* owner = nullptr;
    std::unique_ptr<CNetTextNode> node;
  };

  static void Echo(CString text, void* user) {
    auto* peer = static_cast<Peer*>(user);
    if (peer->node->SendText(text) != 1) {
      peer->owner->failedEchoes.fetch_add(1);
    }
  }
  // The accept callback for `listener` (user data: the server).
  static int Accept(CNetTextListener* listener, void* user) {
    auto* self = static_cast<TextEchoServer*>(user);
    auto peer = std::make_unique<Peer>();
    peer->owner = self;
    peer->node = std::make_unique<CNetTextNode>(&TextEchoServer::Echo, peer.get());
    if (peer->node->Create(listener) == 1) {
      self->peers.push_back(std::move(peer));
      self->accepted.fetch_add(1);
    } else {
      self->failedAccepts.fetch_add(1);
    }
    return 1;
  }

  CNetTextListener listener;
  std::vector<std::unique_ptr<Peer>> peers;  // the listener's thread
  std::atomic<int> accepted{0};
  std::atomic<int> failedAccepts{0};
  std::atomic<int> failedEchoes{0};
};

}  // namespace wirekit::test
