// One rule for every callback of every service: a callback must not throw,
// and one that does ends the process at once, with a line that names the
// exception. The library never carries the exception through its own loops
// (which would leave them half-way: a text node silent for good, a worker
// that can no longer be ended) and never swallows it either.
//
// Each case runs in a child process that must die; a child that lives on
// past the patience fails the case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>

#include "faults/RawPeer.h"
#include "support/OwnerWindows.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit::test {
namespace {

constexpr const char* kWhat = "callback exploded";

[[noreturn]] void Throw() { throw std::runtime_error(kWhat); }

// Waits out the patience, running this thread's loop: a case whose process
// is still alive afterwards returns, and the death test fails.
void LiveOn() { PumpUntil([] { return false; }); }

int ListenerPort(CAsyncSocket& socket) {
  CString address;
  UINT port = 0;
  return socket.GetSockName(address, port) ? static_cast<int>(port) : -1;
}

void TextReceiveCallback() {
  CNetTextListener listener;
  std::unique_ptr<CNetTextNode> node;
  static std::unique_ptr<CNetTextNode>* held = nullptr;
  held = &node;
  listener.Create(0, [](CNetTextListener* l, void*) {
    *held = std::make_unique<CNetTextNode>([](CString, void*) { Throw(); }, nullptr);
    return (*held)->Create(l);
  }, nullptr);
  RawPeer peer = RawPeer::Connect(ListenerPort(listener), kPatience);
  peer.SendAll(std::string("boom", 5));
  LiveOn();
}

void TextAcceptCallback() {
  CNetTextListener listener;
  listener.Create(0, [](CNetTextListener*, void*) -> int { Throw(); }, nullptr);
  RawPeer peer = RawPeer::Connect(ListenerPort(listener), kPatience);
  LiveOn();
}

// Throws from whichever callback the case names.
class ThrowingStream : public CNetStream2 {
 public:
  enum class From { kReceive, kRun, kUser1 };
  explicit ThrowingStream(From from) : m_from(from) {}
  ~ThrowingStream() override { Destroy(); }

  void OnReceive(BYTE*, int) override {
    if (m_from == From::kReceive) {
      Throw();
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {
    if (m_from == From::kRun) {
      Throw();
    }
  }
  void OnMsgUser1(UINT, long) override {
    if (m_from == From::kUser1) {
      Throw();
    }
  }

 private:
  From m_from;
};

void EventStream(ThrowingStream::From from) {
  ThrowingStream stream(from);
  stream.Create(0, 0, 4);
  const int port = ListeningPort(stream);
  RawPeer peer = RawPeer::Connect(port, kPatience);
  switch (from) {
    case ThrowingStream::From::kReceive:
      peer.SendAll("four");
      break;
    case ThrowingStream::From::kRun:
      stream.Run(1);
      break;
    case ThrowingStream::From::kUser1:
      PostThreadMessage(stream.GetThreadID(), WM_NETSTREAM2_USER1, 0, 0);
      break;
  }
  LiveOn();
}

class ThrowingWatcher : public CKSocketListener {
 public:
  ~ThrowingWatcher() override { Destroy(); }

 protected:
  int ThreadRun() override { Throw(); }
};

void BlockingListenerThreadRun() {
  ThrowingWatcher listener;
  listener.Create(0, nullptr);
  LiveOn();
}

constexpr UINT kBoom = WM_USER + 0x77;

LRESULT ThrowingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kBoom) {
    Throw();
  }
  return DefWindowProc(h, m, w, l);
}

void WindowProcedure() {
  const HWND h = MakeTestWindow("ThrowingWindow", &ThrowingProc);
  PostMessage(h, kBoom, 0, 0);
  LiveOn();
}

struct Case {
  const char* name;
  void (*run)();
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CallbackException : public ::testing::TestWithParam<Case> {};

TEST_P(CallbackException, EndsTheProcessAndNamesTheException) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), "a callback threw \\(callback exploded\\)");
}

INSTANTIATE_TEST_SUITE_P(
    EveryService, CallbackException,
    ::testing::Values(Case{"TextNodeReceiveCallback", &TextReceiveCallback},
                      Case{"TextListenerAcceptCallback", &TextAcceptCallback},
                      Case{"EventStreamOnReceive", [] { EventStream(ThrowingStream::From::kReceive); }},
                      Case{"EventStreamOnRun", [] { EventStream(ThrowingStream::From::kRun); }},
                      Case{"EventStreamOnMsgUser1", [] { EventStream(ThrowingStream::From::kUser1); }},
                      Case{"BlockingListenerThreadRun", &BlockingListenerThreadRun},
                      Case{"WindowProcedure", &WindowProcedure}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirekit::test
