// A thread that runs a CNetTextListener and every node it accepts, from its
// own message loop, as an application's server thread does.
//
// Ownership: the thread owns the listener and every accepted node, and
// releases them on itself when the object is destroyed (WM_QUIT, then a
// join). Distinct objects: safe. Shared objects: Port, Accepted and Cpu from
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/kernel/Thread.h"
#include "bench/support/ThreadCpu.h"

namespace wirekit::bench {

// A thread that runs a CNetTextListener and every node it accepts from its
// own message loop, until WM_QUIT. `makeNode` gives the accepted node of
// each connection (owned by the thread, released on it).
class ListenerThread {
 public:
  using MakeNode = std::function<std::unique_ptr<CNetTextNode>()>;

  // `tls`: the listener's TLS settings, or null for plain TCP.
  explicit ListenerThread(MakeNode makeNode, const TlsSettings* tls = nullptr)
      : m_makeNode(std::move(makeNode)), m_tls(tls) {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    m_thread = std::thread([this, &ready] { Run(ready); });
    started.wait();
  }
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;
  ~ListenerThread() {
    PostThreadMessage(m_id.load(), WM_QUIT, 0, 0);
    m_thread.join();
  }

  int Port() const { return m_port.load(); }
  long Accepted() const { return m_accepted.load(); }
  ThreadCpuClock Cpu() { return ThreadCpuClock(m_thread.native_handle()); }

 private:
  void Run(std::promise<void>& ready) {
    MSG msg{};
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here on
    m_id = GetCurrentThreadId();
    CNetTextListener listener;
    if (m_tls != nullptr) {
      listener.SetTls(*m_tls);
    }
    std::vector<std::unique_ptr<CNetTextNode>> nodes;
    struct Ctx {
      ListenerThread* self;
      std::vector<std::unique_ptr<CNetTextNode>>* nodes;
    } ctx{this, &nodes};
    listener.Create(
        0,
        [](CNetTextListener* l, void* p) {
          auto* c = static_cast<Ctx*>(p);
          std::unique_ptr<CNetTextNode> node = c->self->m_makeNode();
          if (node->Create(l)) {
            c->nodes->push_back(std::move(node));
            c->self->m_accepted.fetch_add(1);
          }
          return 1;
        },
        &ctx);
    CString address;
    UINT port = 0;
    listener.GetSockName(address, port);
    m_port = static_cast<int>(port);
    ready.set_value();
    while (GetMessage(&msg, nullptr, 0, 0)) {
      DispatchMessage(&msg);
    }
  }

  MakeNode m_makeNode;
  const TlsSettings* m_tls;
  std::atomic<DWORD> m_id{0};
  std::atomic<int> m_port{0};
  std::atomic<long> m_accepted{0};
  std::thread m_thread;
};

}  // namespace wirekit::bench
