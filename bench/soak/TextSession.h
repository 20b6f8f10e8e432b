// Text nodes in the soak run: a listener and its accepted node on one
// message-loop thread (the receiver, which checks every message), a client
// node on another that sends messages of every length back to back.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "bench/soak/Lane.h"
#include "tests/faults/OwnerLoop.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"

namespace wirekit::soak {

class TextSession final : public Session {
 public:
  explicit TextSession(Tally& tally) : m_tally(tally) {}
  ~TextSession() override { Close(); }

  static std::size_t SizeOf(std::uint32_t seq) { return 16 + (seq * 613u) % (CNetTextNode::kWindow - 16); }

  bool Open(std::uint32_t session, bool fragment, std::uint32_t seed) override {
    m_check.emplace(m_tally, session, &SizeOf, true);
    m_session = session;
    m_receiver = std::make_unique<test::OwnerLoop>([this] {
      m_accepted.reset();
      m_listener.reset();
    });
    m_sender = std::make_unique<test::OwnerLoop>([this] { m_client.reset(); });
    int port = 0;
    if (!m_receiver->Run(
            [&] {
              m_listener = std::make_unique<CNetTextListener>();
              CString address;
              UINT local = 0;
              if (m_listener->Create(0, &TextSession::Accept, this) == 1 && m_listener->GetSockName(address, local)) {
                port = static_cast<int>(local);
              }
            },
            milliseconds(5000)) ||
        port == 0) {
      return false;
    }
    m_proxy = std::make_unique<FaultProxy>(port, fragment, seed);
    bool connected = false;
    const int proxyPort = m_proxy->Port();
    if (!m_sender->Run(
            [&] {
              m_client = std::make_unique<CNetTextNode>();
              connected = m_client->Create("127.0.0.1", proxyPort) == 1;
            },
            milliseconds(10000)) ||
        !connected || !WaitFor([&] { return m_acceptedFlag.load(); }, milliseconds(10000))) {
      return false;
    }
    m_sender->Post([this] { SendSome(); });
    return true;
  }

  FaultProxy& Proxy() override { return *m_proxy; }
  std::uint64_t Progress() const override { return m_check ? m_check->Taken() : 0; }
  void DestroySender() override {
    if (m_sender) {
      m_sender->Quit();
    }
  }
  void DestroyReceiver() override {
    if (m_receiver) {
      m_receiver->Quit();
    }
  }
  void Close() override {
    DestroySender();
    DestroyReceiver();
    m_proxy.reset();
  }

 private:
  // On the sender's thread: a batch, then again later, so that the loop
  // runs in between. A failed send ends the sending.
  void SendSome() {
    for (int i = 0; i < 16; ++i) {
      const std::string unit = UnitBytes(m_session, m_nextSend, SizeOf(m_nextSend), true);
      if (m_client->SendText(CString(unit.c_str())) != 1) {
        return;
      }
      ++m_nextSend;
    }
    m_sender->Post([this] { SendSome(); });
  }

  // On the receiver's thread.
  static int Accept(CNetTextListener* listener, void* user) {
    auto* self = static_cast<TextSession*>(user);
    if (self->m_accepted) {
      return 1;  // one connection a session; another stays waiting
    }
    self->m_accepted = std::make_unique<CNetTextNode>(&TextSession::Received, self);
    if (self->m_accepted->Create(listener) == 1) {
      self->m_acceptedFlag.store(true);
    }
    return 1;
  }
  static void Received(CString text, void* user) {
    auto* self = static_cast<TextSession*>(user);
    self->m_check->Take(std::string(text.GetString(), static_cast<std::size_t>(text.GetLength())));
  }

  Tally& m_tally;
  std::uint32_t m_session = 0;
  std::uint32_t m_nextSend = 0;                    // the sender's thread
  std::optional<UnitCheck> m_check;                // the receiver's thread
  std::unique_ptr<CNetTextListener> m_listener;    // the receiver's thread
  std::unique_ptr<CNetTextNode> m_accepted;        // the receiver's thread
  std::unique_ptr<CNetTextNode> m_client;          // the sender's thread
  std::atomic<bool> m_acceptedFlag{false};
  std::unique_ptr<FaultProxy> m_proxy;
  std::unique_ptr<test::OwnerLoop> m_receiver;
  std::unique_ptr<test::OwnerLoop> m_sender;
};

}  // namespace wirekit::soak
