// A derived watcher step (ThreadRun) that talks to the thread that owns the
// object (a debug line to its control, a message sent to its window) while
// that thread waits for the watcher in Destroy: the wait serves it, the step
// finishes, and Destroy returns.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KSocketTestUtil.h"
#include "support/OwnerWindows.h"
#include "support/Watchdog.h"

namespace wirekit::test {
namespace {

// Talks to the owner in its first watcher step, then watches as its base.
template <class Base>
class Talking : public Base {
 public:
  ~Talking() override { Base::Destroy(); }

  std::function<void()> talk;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};

 protected:
  int ThreadRun() override {
    if (!entered.exchange(true)) {
      talk();
      finished = true;
    }
    return Base::ThreadRun();
  }
};

enum class Call { kDebugLine, kSendToOwnersWindow };

void Talk(const OwnerWindows& owner, Call call, std::atomic<LRESULT>* answer) {
  if (call == Call::kDebugLine) {
    owner.Log("from the watcher");
  } else {
    *answer = owner.Ping();
  }
}

void ExpectTalked(const OwnerWindows& owner, Call call, const std::atomic<LRESULT>& answer) {
  if (call == Call::kDebugLine) {
    EXPECT_EQ(owner.DebugText(), "from the watcher\n");
  } else {
    EXPECT_EQ(answer.load(), kOwnerPong);
  }
}

class KSocketOwnerWait : public SocketLeakCheck, public ::testing::WithParamInterface<Call> {};

TEST_P(KSocketOwnerWait, ListenerDestroyServesTheWatcherThatTalksToTheOwner) {
  OwnerWindows owner;
  ASSERT_TRUE(owner.Valid());
  std::atomic<LRESULT> answer{0};
  Talking<CKSocketListener> listener;
  listener.talk = [&] { Talk(owner, GetParam(), &answer); };
  ASSERT_EQ(listener.Create(0, nullptr), 1);
  // This thread runs no loop meanwhile: the watcher waits for it.
  ASSERT_TRUE(WaitUntil([&] { return listener.entered.load(); }));
  {
    Watchdog watchdog("CKSocketListener::Destroy");
    listener.Destroy();
  }
  EXPECT_TRUE(listener.finished.load());
  ExpectTalked(owner, GetParam(), answer);
}

TEST_P(KSocketOwnerWait, StreamDestroyServesTheWatcherThatTalksToTheOwner) {
  OwnerWindows owner;
  ASSERT_TRUE(owner.Valid());
  std::atomic<LRESULT> answer{0};
  CKSocketListener listener;
  ASSERT_EQ(listener.Create(0, nullptr), 1);
  Talking<CKSocketStream> stream;
  stream.talk = [&] { Talk(owner, GetParam(), &answer); };
  ASSERT_EQ(stream.Create("127.0.0.1", LocalPort(listener.GetSocket()), 4), 1);
  CKSocketStream accepted;
  ASSERT_EQ(accepted.Create(&listener, 4), 1);
  ASSERT_TRUE(WaitUntil([&] { return stream.entered.load(); }));
  {
    Watchdog watchdog("CKSocketStream::Destroy");
    stream.Destroy();
  }
  EXPECT_TRUE(stream.finished.load());
  ExpectTalked(owner, GetParam(), answer);
}

// The blocking calls themselves: a stream's SendData that waits for a peer
// which, on its own thread, first writes a debug line to a control of the
// sender's thread and only then reads.
class KSocketBlockingCall : public SocketLeakCheck {};

TEST_F(KSocketBlockingCall, BlockedSendDataServesTheDebugLineOfThePeersThread) {
  constexpr DWORD kBlock = 16 * 1024 * 1024;  // more than both socket buffers hold
  OwnerWindows owner;
  ASSERT_TRUE(owner.Valid());
  StreamPair pair;
  ASSERT_TRUE(pair.Connect(kBlock));
  std::vector<char> sent = Pattern(kBlock);
  std::vector<char> got(kBlock);
  std::atomic<int> received{-1};
  std::thread reader([&] {
    owner.Log("reader starts");
    received = pair.server.ReceiveData(got.data());
  });
  int result = 0;
  {
    Watchdog watchdog("SendData while the peer's thread writes to this thread's control");
    result = pair.client.SendData(sent.data());
  }
  reader.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(received.load(), 1);
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(owner.DebugText(), "reader starts\n");
}

INSTANTIATE_TEST_SUITE_P(Calls, KSocketOwnerWait, ::testing::Values(Call::kDebugLine, Call::kSendToOwnersWindow),
                         [](const auto& info) {
                           return std::string(info.param == Call::kDebugLine ? "DebugLine" : "SendToOwnersWindow");
                         });

}  // namespace
}  // namespace wirekit::test
