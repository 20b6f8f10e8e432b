// Loopback fixtures for the text-message tests: a listener that accepts
// every connection into a node of its own, each with an inbox, and a raw
// POSIX peer for bytes that a node would never send.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/Support.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"

namespace wirekit::test {

struct Inbox {
  std::vector<std::string> texts;
};

inline void CollectText(CString strText, void* pUserData) {
  static_cast<Inbox*>(pUserData)->texts.push_back(strText.Str());
}

// A node that counts its read notifications and the messages each one
// delivered, to check "one message per notification".
class CountingNode : public CNetTextNode {
 public:
  explicit CountingNode(Inbox* inbox) : CNetTextNode(inbox != nullptr ? &CollectText : nullptr, inbox), m_inbox(inbox) {}

  void OnReceive(int nErrorCode) override {
    const std::size_t before = m_inbox != nullptr ? m_inbox->texts.size() : 0;
    CNetTextNode::OnReceive(nErrorCode);
    ++notifications;
    if (m_inbox != nullptr) {
      perNotification.push_back(m_inbox->texts.size() - before);
    }
  }

  int notifications = 0;
  std::vector<std::size_t> perNotification;

 private:
  Inbox* m_inbox;
};

// The accepted end of one connection.
struct Peer {
  Inbox inbox;
  CountingNode node{&inbox};
};

// Starts `listener` on a port picked by the system, with `pfnAccept` and
// `pUserData` as its accept callback; the port, or 0 when it did not start.
inline int ListenOn(CNetTextListener& listener, CNetTextListener::AcceptCallback pfnAccept, void* pUserData) {
  if (!listener.Create(0, pfnAccept, pUserData)) {
    return 0;
  }
  CString address;
  UINT port = 0;
  return listener.GetSockName(address, port) ? static_cast<int>(port) : 0;
}

// The same with a callable, which must outlive the listener's accepts.
using AcceptFunction = std::function<int(CNetTextListener*)>;
inline int ListenOn(CNetTextListener& listener, AcceptFunction& onAccept) {
  return ListenOn(
      listener, [](CNetTextListener* l, void* p) { return (*static_cast<AcceptFunction*>(p))(l); }, &onAccept);
}

// A listener on 127.0.0.1 (port picked by the system) that accepts every
// waiting connection into a Peer it owns. Everything runs on the thread
// that calls Start and pumps.
class Server {
 public:
  bool Start() {
    m_port = ListenOn(m_listener, &Server::Accept, this);
    return m_port != 0;
  }

  int Port() const { return m_port; }
  CNetTextListener& Listener() { return m_listener; }
  std::vector<std::unique_ptr<Peer>>& Peers() { return m_peers; }
  Peer& At(std::size_t i) { return *m_peers.at(i); }

  // Pumps until `count` connections have been accepted.
  bool AwaitPeers(std::size_t count) {
    return PumpUntil([&] { return m_peers.size() >= count; });
  }

 private:
  static int Accept(CNetTextListener* pListener, void* pUserData) {
    auto* self = static_cast<Server*>(pUserData);
    auto peer = std::make_unique<Peer>();
    if (!peer->node.Create(pListener)) {
      ADD_FAILURE() << "accept from a waiting listener failed";
      return 0;
    }
    self->m_peers.push_back(std::move(peer));
    return 1;
  }

  CNetTextListener m_listener;
  int m_port = 0;
  std::vector<std::unique_ptr<Peer>> m_peers;
};

inline bool IsOpen(const CAsyncSocket& socket) { return socket.m_hSocket != INVALID_SOCKET; }

// A plain blocking TCP socket on 127.0.0.1.
class RawPeer {
 public:
  RawPeer() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
  explicit RawPeer(int fd) : m_fd(fd) {}
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { Close(); }

  int Fd() const { return m_fd; }

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }

  bool Connect(int port) {
    const sockaddr_in addr = Loopback(port);
    return ::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }

  // Bound to a port of the system's choice and not listening: connecting
  // to that port is refused.
  int BindOnly() {
    sockaddr_in addr = Loopback(0);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  int Listen() {
    const int port = BindOnly();
    return port > 0 && ::listen(m_fd, 5) == 0 ? port : -1;
  }

  // Accepts one connection, waiting at most kPatience.
  std::unique_ptr<RawPeer> Accept() {
    if (!Readable()) {
      return nullptr;
    }
    const int fd = ::accept(m_fd, nullptr, nullptr);
    return fd >= 0 ? std::make_unique<RawPeer>(fd) : nullptr;
  }

  bool Send(std::string_view bytes) { return test::SendAll(m_fd, bytes.data(), bytes.size()); }

  // Reads until `count` bytes came, the peer closed, or kPatience passed.
  std::string Read(std::size_t count) {
    std::string got;
    char buffer[4096];
    while (got.size() < count && Readable()) {
      const ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // True when the peer closed (end of stream or reset) within kPatience;
  // bytes still coming before the end are discarded.
  bool SeesEnd() {
    char buffer[4096];
    while (Readable()) {
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return true;
      }
    }
    return false;
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  void Close() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

 private:
  bool Readable() {
    pollfd pfd{m_fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(kPatience.count())) == 1;
  }

  int m_fd;
};

// A node connected to `server` from the calling thread, with its accepted
// end in server.Peers().back().
struct ClientPair {
  Inbox inbox;
  CNetTextNode client{&CollectText, &inbox};
};

inline bool Connect(Server& server, ClientPair& pair) {
  const std::size_t before = server.Peers().size();
  return pair.client.Create("127.0.0.1", server.Port()) && server.AwaitPeers(before + 1);
}

}  // namespace wirekit::test
