// Blocking streams in the soak run: a listener and the stream it accepts
// (the receiver, whose reader thread checks every block), and a connecting
// stream whose sender thread sends blocks back to back. Destroying a
// stream ends the blocked calls of its threads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/soak/Lane.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::soak {

class BlockSession final : public Session {
 public:
  static constexpr DWORD kBlockSize = 5000;  // a whole piece of 4096 and a part

  explicit BlockSession(Tally& tally) : m_tally(tally) {}
  ~BlockSession() override { Close(); }

  static std::size_t SizeOf(std::uint32_t) { return kBlockSize; }

  bool Open(std::uint32_t session, bool fragment, std::uint32_t seed) override {
    m_check.emplace(m_tally, session, &SizeOf, false);
    m_session = session;
    if (m_listener.Create(0, nullptr) != 1) {
      return false;
    }
    SOCKADDR_IN addr{};
    int length = sizeof addr;
    if (getsockname(m_listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&addr), &length) == SOCKET_ERROR) {
      return false;
    }
    m_proxy = std::make_unique<FaultProxy>((ntohs)(addr.sin_port), fragment, seed);
    std::atomic<int> accepted{-1};
    std::thread acceptor([&] { accepted.store(m_server.Create(&m_listener, kBlockSize)); });
    const bool connected = m_client.Create("127.0.0.1", m_proxy->Port(), kBlockSize) == 1;
    // The relay connects on once the client is in; if it never does, the
    // listener's end below ends the accept.
    if (!WaitFor([&] { return accepted.load() >= 0; }, milliseconds(10000))) {
      m_listener.Destroy();
    }
    acceptor.join();
    if (!connected || accepted.load() != 1) {
      return false;
    }
    m_reader = std::thread([this] { Read(); });
    m_writer = std::thread([this] { Write(); });
    return true;
  }

  FaultProxy& Proxy() override { return *m_proxy; }
  std::uint64_t Progress() const override { return m_check ? m_check->Taken() : 0; }
  void DestroySender() override {
    m_client.Destroy();
    if (m_writer.joinable()) {
      m_writer.join();
    }
  }
  void DestroyReceiver() override {
    m_server.Destroy();
    if (m_reader.joinable()) {
      m_reader.join();
    }
  }
  void Close() override {
    DestroySender();
    DestroyReceiver();
    m_listener.Destroy();
    m_proxy.reset();
  }

 private:
  void Write() {
    for (std::uint32_t seq = 0;; ++seq) {
      const std::string block = UnitBytes(m_session, seq, kBlockSize, false);
      if (m_client.SendData(block.data()) != 1) {
        return;
      }
    }
  }
  void Read() {
    std::vector<char> block(kBlockSize);
    while (m_server.ReceiveData(block.data()) == 1) {
      m_check->Take(std::string(block.data(), block.size()));
    }
  }

  Tally& m_tally;
  std::uint32_t m_session = 0;
  std::optional<UnitCheck> m_check;
  CKSocketListener m_listener;
  CKSocketStream m_server;
  CKSocketStream m_client;
  std::unique_ptr<FaultProxy> m_proxy;
  std::thread m_reader;
  std::thread m_writer;
};

}  // namespace wirekit::soak
