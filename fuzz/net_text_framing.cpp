// Text-node framing under hostile input: the fuzzer's bytes go to a
// CNetTextNode from a raw loopback peer in chunks of the fuzzer's choosing,
// with the node's thread (this one) run between chunks, so that it meets
// every split of a message. Then one zero byte ends the last text.
//
// Every delivered message must be the bytes before one zero, in order,
// never more deliveries than zeros; a stretch of 2048 bytes without a zero
// ends the connection (the node closes it) and nothing after it is
// delivered. One connection serves every input until a node closes it;
// the next input then comes on a new one (from the same local port, the
// old one reset: see LoopbackConnector).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Failure.h"
#include "support/LoopbackConnector.h"
#include "support/RunningLimit.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"

const char* const fuzz::kTarget = "net_text_framing";

namespace {

using fuzz::Check;
using fuzz::CheckLibrary;

constexpr std::size_t kLongest = wirekit::CNetTextNode::kWindow - 1;  // 2047
constexpr std::size_t kMaxInput = 64 * 1024;

// The node's thread: runs its socket notifications until `done`, or until
// `limit` of running time has passed (see RunningLimit).
template <class Done>
bool Pump(Done done, std::chrono::milliseconds limit) {
  fuzz::RunningLimit left(limit);
  wirekit::MSG msg{};
  while (!done()) {
    if (!left.Left()) {
      return false;
    }
    while (wirekit::PeekMessage(&msg, nullptr, 0, 0, wirekit::PM_REMOVE)) {
    }
    if (!done()) {
      wirekit::detail::ThreadQueue::Current().Wait(5);
    }
  }
  return true;
}

// Runs what is ready now, without waiting.
void RunReady() {
  wirekit::MSG msg{};
  while (wirekit::PeekMessage(&msg, nullptr, 0, 0, wirekit::PM_REMOVE)) {
  }
}

class Node final : public wirekit::CNetTextNode {
 public:
  explicit Node(std::vector<std::string>* inbox) : CNetTextNode(&Node::Received, inbox) {}
  void Close() override {
    closed = closed || m_hSocket != wirekit::INVALID_SOCKET;
    CNetTextNode::Close();
  }
  bool closed = false;

 private:
  static void Received(wirekit::CString text, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(text.GetString(),
                                                               static_cast<std::size_t>(text.GetLength()));
  }
};

class Harness {
 public:
  Harness() {
    CheckLibrary(m_listener.Create(0, &Harness::Accept, this) == 1, "cannot listen");
    wirekit::CString address;
    wirekit::UINT port = 0;
    CheckLibrary(m_listener.GetSockName(address, port) != 0, "no port");
    m_writer.emplace(static_cast<int>(port));
  }

  // A fresh connection: a raw writer and the node that accepted it. The
  // node has closed the old one (or there was none), so it is reset.
  void Connect() {
    m_node.reset();
    m_inbox.clear();
    m_writer->Reconnect();
    Check(Pump([&] { return m_node != nullptr; }, std::chrono::seconds(5)), "no accept");
  }

  void Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(m_writer->Fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      fuzz::CheckCall(n > 0, "send to the node failed");
      done += static_cast<std::size_t>(n);
    }
  }

  void Run(FuzzedDataProvider& input) {
    // Nothing may come after the last input's messages were all delivered.
    RunReady();
    Check(m_inbox.empty(), "a delivery after the last message of the input");
    if (m_node == nullptr || m_node->closed) {
      Connect();
    }
    // The stream and what the node must make of it.
    std::vector<std::string> chunks;
    std::string stream;
    while (input.remaining_bytes() > 0 && stream.size() < kMaxInput) {
      const std::size_t size = input.ConsumeIntegralInRange<std::size_t>(1, 3000);
      chunks.push_back(input.ConsumeBytesAsString(size));
      stream += chunks.back();
    }
    chunks.emplace_back(1, '\0');
    stream += '\0';
    std::vector<std::string> expected;
    bool overlong = false;
    std::size_t start = 0;
    for (std::size_t zero = stream.find('\0'); zero != std::string::npos; zero = stream.find('\0', start)) {
      if (zero - start > kLongest) {
        overlong = true;
        break;
      }
      expected.push_back(stream.substr(start, zero - start));
      start = zero + 1;
    }
    if (!overlong && stream.size() - start > kLongest) {
      overlong = true;
    }
    for (const std::string& chunk : chunks) {
      if (m_node->closed) {
        break;  // a stretch without a zero ended the connection
      }
      Write(chunk);
      RunReady();
    }
    const bool settled = Pump([&] { return m_inbox.size() >= expected.size() && (!overlong || m_node->closed); },
                              std::chrono::seconds(5));
    Check(settled, overlong ? "a stretch of 2048 bytes without a zero left the connection open"
                            : "a message was not delivered");
    Check(m_inbox.size() == expected.size(), "more deliveries than messages");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      Check(m_inbox[i] == expected[i], "a delivered message differs from the bytes before its zero");
    }
    Check(overlong == m_node->closed, "the node closed a connection that carried only valid messages");
    m_inbox.clear();
  }

 private:
  static int Accept(wirekit::CNetTextListener* listener, void* user) {
    auto* self = static_cast<Harness*>(user);
    auto node = std::make_unique<Node>(&self->m_inbox);
    CheckLibrary(node->Create(listener) == 1, "accept failed");
    self->m_node = std::move(node);
    return 1;
  }

  wirekit::CNetTextListener m_listener;
  std::unique_ptr<Node> m_node;
  std::vector<std::string> m_inbox;
  std::optional<fuzz::LoopbackConnector> m_writer;  // made once the listener's port is known
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;  // one listener and connection for the whole run, on this thread
  FuzzedDataProvider input(data, size);
  harness.Run(input);
  return 0;
}
