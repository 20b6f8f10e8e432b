// The text node behind the common interface. The listener and every node
// belong to one owner loop thread, as in an application: accepts, texts
// and sends all run there, and ending that thread ends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "faults/OwnerLoop.h"
#include "faults/Service.h"
#include "support/Support.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"

namespace wirekit::test {

namespace {

constexpr std::size_t kTextSize = 700;

class TextService final : public Service {
 public:
  TextService() : m_loop([this] { Teardown(); }) {}
  ~TextService() override { m_loop.Quit(); }

  std::string InboundUnit(int i) const override { return InboundDelivery(i) + '\0'; }
  std::string InboundDelivery(int i) const override { return Pattern(kTextSize + static_cast<std::size_t>(i), 100 + i, true); }
  std::string OutboundUnit(int i) const override { return Text(i) + '\0'; }
  std::string OutboundDelivery(int i) const override { return Text(i); }
  int UnitSize() const override { return static_cast<int>(kTextSize); }
  bool AcceptsMany() const override { return true; }

  void SetLiveness(const LIVENESS& liveness) override { m_liveness = liveness; }
  void SetBindAddress(const std::string& address) override { m_bindAddress = address; }
  void SetConnectTimeout(DWORD milliseconds) override { m_connectTimeout = milliseconds; }

  bool BeginServe(int* port) override {
    int result = 0;
    UINT listening = 0;
    const bool ran = m_loop.Run(
        [&] {
          m_listener = std::make_unique<CNetTextListener>();
          m_listener->SetBindAddress(m_bindAddress.c_str());
          result = m_listener->Create(0, &TextService::Accepted, this);
          CString address;
          if (result == 1 && m_listener->GetSockNameEx(address, listening) == 0) {
            result = 0;
          }
        },
        kPatience);
    *port = static_cast<int>(listening);
    return ran && result == 1;
  }

  void BeginConnect(const std::string& host, int port) override {
    m_loop.Post([this, host, port] {
      auto node = std::make_unique<ProbeNode>(this);
      node->SetLiveness(m_liveness);
      node->SetConnectTimeout(m_connectTimeout);
      const int result = node->Create(CString(host.c_str()), port);
      if (result != 1) {
        m_connectError.store(WSAGetLastError());
      }
      m_nodes.push_back(std::move(node));
      m_connectResult.store(result == 1 ? 1 : 0);
    });
  }

  Outcome Await(std::chrono::milliseconds limit) override {
    WaitUntil([&] { return m_connectResult.load() >= 0 || m_accepted.load() > 0; }, limit);
    if (m_accepted.load() > 0 || m_connectResult.load() == 1) {
      return Outcome::kReady;
    }
    return m_connectResult.load() == 0 ? Outcome::kFailed : Outcome::kPending;
  }

  void Send(int i) override {
    const int index = SendIssued();
    m_loop.Post([this, i, index] {
      SendBegan();
      // The latest connection is the one the test talks to.
      const int result = m_nodes.empty() ? 0 : m_nodes.back()->SendText(CString(Text(i).c_str()));
      SendEnded(index, result);
    });
  }

  int StartError() const override { return m_connectError.load(); }

  void HoldAccepts(bool hold) override {
    if (hold) {
      m_held.store(true);
      m_loop.Post([this] { WaitUntil([&] { return !m_held.load(); }); });
    } else {
      m_held.store(false);
    }
  }

  void Destroy() override {
    m_held.store(false);
    m_loop.Quit();
  }

 private:
  class ProbeNode final : public CNetTextNode {
   public:
    explicit ProbeNode(TextService* owner) : CNetTextNode(&ProbeNode::Received, owner), m_owner(owner) {}

    // The node closes its socket when the connection has ended (or can no
    // longer carry a message): that is the end the application sees.
    void Close() override {
      if (m_hSocket != INVALID_SOCKET && !m_ending) {
        m_owner->End();
      }
      CNetTextNode::Close();
    }
    void Quiet() { m_ending = true; }

   private:
    static void Received(CString strText, void* pUserData) {
      static_cast<TextService*>(pUserData)->Deliver(std::string(strText.GetString(), static_cast<std::size_t>(strText.GetLength())));
    }

    TextService* m_owner;
    bool m_ending = false;
  };

  static std::string Text(int i) { return Pattern(kTextSize - static_cast<std::size_t>(i % 7), 200 + i, true); }

  static int Accepted(CNetTextListener* pListener, void* pUserData) {
    auto* self = static_cast<TextService*>(pUserData);
    auto node = std::make_unique<ProbeNode>(self);
    node->SetLiveness(self->m_liveness);
    if (node->Create(pListener) == 1) {
      self->m_nodes.push_back(std::move(node));
      self->m_accepted.fetch_add(1);
    }
    return 1;
  }

  // On the owner thread, after its loop has ended.
  void Teardown() {
    for (auto& node : m_nodes) {
      node->Quiet();
    }
    m_nodes.clear();
    m_listener.reset();
  }

  std::unique_ptr<CNetTextListener> m_listener;       // owner thread
  std::vector<std::unique_ptr<ProbeNode>> m_nodes;    // owner thread
  // Settings, written before the loop thread first reads them (Run, Post).
  LIVENESS m_liveness{};
  std::string m_bindAddress;
  DWORD m_connectTimeout = kDefaultConnectTimeout;
  std::atomic<int> m_connectResult{-1};
  std::atomic<int> m_connectError{0};
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_held{false};
  OwnerLoop m_loop;  // last: its thread may use everything above
};

}  // namespace

std::unique_ptr<Service> MakeTextService() { return std::make_unique<TextService>(); }

}  // namespace wirekit::test
