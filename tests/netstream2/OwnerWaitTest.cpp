// Callbacks that talk to the thread that owns the stream (a debug line to
// its control, a message sent to its window) while that thread waits for
// the worker in Destroy, the destructor or Stop: the wait serves them, the
// callback finishes, and the wait returns.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "Recorder.h"
#include "support/OwnerWindows.h"
#include "support/Watchdog.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit::test {
namespace {

enum class Call { kDebugLine, kSendToOwnersWindow };
enum class OwnerWait { kDestroy, kDestructor, kStop };

struct Case {
  const char* name;
  Call call;
  OwnerWait wait;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NetStream2OwnerWait : public ::testing::TestWithParam<Case> {};

TEST_P(NetStream2OwnerWait, ServesTheCallbackThatTalksToTheOwner) {
  const Case& c = GetParam();
  OwnerWindows owner;
  ASSERT_TRUE(owner.Valid());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::atomic<LRESULT> answer{0};
  auto talk = [&] {
    entered = true;
    if (c.call == Call::kDebugLine) {
      owner.Log("from the worker");
    } else {
      answer = owner.Ping();
    }
    finished = true;
  };

  auto stream = std::make_unique<Recorder>();
  if (c.wait == OwnerWait::kStop) {
    stream->onRun = [&] {
      if (!entered.load()) {
        talk();
      }
    };
  } else {
    stream->onUser1 = [&](UINT, long) { talk(); };
  }
  ASSERT_GT(ListenOnFreePort(*stream, 4), 0);
  if (c.wait == OwnerWait::kStop) {
    stream->Run(1);
  } else {
    ASSERT_TRUE(PostThreadMessage(stream->GetThreadID(), WM_NETSTREAM2_USER1, 0, 0));
  }
  // This thread runs no loop meanwhile: the callback waits for it.
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  {
    Watchdog watchdog(std::string("the owner's wait in ") + c.name);
    switch (c.wait) {
      case OwnerWait::kDestroy:
        stream->Destroy();
        break;
      case OwnerWait::kDestructor:
        stream.reset();
        break;
      case OwnerWait::kStop:
        stream->Stop();
        break;
    }
  }
  EXPECT_TRUE(finished.load());
  if (c.call == Call::kDebugLine) {
    EXPECT_EQ(owner.DebugText(), "from the worker\n");
  } else {
    EXPECT_EQ(answer.load(), kOwnerPong);
  }
  stream.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetStream2OwnerWait,
    ::testing::Values(Case{"DestroyWhileOnMsgUser1WritesADebugLine", Call::kDebugLine, OwnerWait::kDestroy},
                      Case{"DestroyWhileOnMsgUser1SendsToTheOwner", Call::kSendToOwnersWindow, OwnerWait::kDestroy},
                      Case{"DestructorWhileOnMsgUser1WritesADebugLine", Call::kDebugLine, OwnerWait::kDestructor},
                      Case{"StopWhileOnRunWritesADebugLine", Call::kDebugLine, OwnerWait::kStop},
                      Case{"StopWhileOnRunSendsToTheOwner", Call::kSendToOwnersWindow, OwnerWait::kStop}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirekit::test
