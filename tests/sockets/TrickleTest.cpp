// A unit that arrives one byte at a time: the peek that waits for the
// whole unit completes, and while the receiving thread waits for the next
// bytes it costs no processor time (a busy loop would cost all of it).
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "SocketProbe.h"
#include "SocketTestUtil.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit {
namespace {

using namespace std::chrono_literals;
using test::AsyncProbe;
using test::Fd;

std::chrono::microseconds CpuTimeOf(pthread_t thread) {
  clockid_t clock{};
  timespec ts{};
  if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) {
    return std::chrono::microseconds::max();
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

class Trickle : public ::testing::Test {
 protected:
  void TearDown() override { m_leaks.Verify(); }
  test::LeakCheck m_leaks;
};

TEST_F(Trickle, PeekOf64KiBArrivingOneByteAtATimeCostsNoBusyLoop) {
  constexpr int kUnit = 64 * 1024;
  constexpr int kBurst = 2048;  // bytes sent one by one, then a pause
  constexpr auto kPause = 20ms;
  int port = 0;
  Fd listening = test::RawListen(&port);

  std::unique_ptr<AsyncProbe> socket;
  std::string unit(kUnit, '\0');
  std::string got;
  std::atomic<bool> connected{false};
  std::atomic<int> seen{0};  // bytes that the last peek returned
  std::atomic<bool> done{false};
  pthread_t receiverThread{};
  test::MessageThread receiver([&] {
    receiverThread = ::pthread_self();
    socket = std::make_unique<AsyncProbe>();
    socket->onSend = [&](AsyncProbe&, int) { connected = true; };
    socket->onReceive = [&](AsyncProbe& s, int) {
      const int n = s.Receive(unit.data(), kUnit, MSG_PEEK);
      seen = n;
      if (n < kUnit) {
        return;  // not all there yet: wait for more bytes
      }
      EXPECT_EQ(s.Receive(unit.data(), kUnit, 0), kUnit);
      got = unit;
      done = true;
    };
    EXPECT_TRUE(socket->Create());
    socket->Connect("127.0.0.1", static_cast<UINT>(port));
  });
  Fd peer = test::RawAccept(listening.Get());
  ASSERT_TRUE(peer.Valid());
  test::RawSetNoDelay(peer.Get());
  ASSERT_TRUE(test::WaitUntil([&] { return connected.load(); }));

  // Between bursts the receiver holds an incomplete unit and waits; its
  // processor time over those pauses is what a busy loop would show.
  const std::string sent = test::Pattern(kUnit, 3);
  std::chrono::microseconds waitingCpu{0};
  std::chrono::microseconds waitingWall{0};
  for (int i = 0; i < kUnit; ++i) {
    ASSERT_TRUE(test::RawSendAll(peer.Get(), &sent[static_cast<std::size_t>(i)], 1));
    if ((i + 1) % kBurst == 0 && i + 1 < kUnit) {
      ASSERT_TRUE(test::WaitUntil([&] { return seen.load() == i + 1; }));  // it has seen the whole burst
      const auto cpuBefore = CpuTimeOf(receiverThread);
      const auto wallBefore = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kPause);
      waitingCpu += CpuTimeOf(receiverThread) - cpuBefore;
      waitingWall +=
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wallBefore);
    }
  }
  ASSERT_TRUE(test::WaitUntil([&] { return done.load(); }));
  ASSERT_TRUE(receiver.Run([&] {
    EXPECT_TRUE(got == sent);
    socket.reset();
  }));
  RecordProperty("waiting_cpu_us", static_cast<int>(waitingCpu.count()));
  RecordProperty("waiting_wall_us", static_cast<int>(waitingWall.count()));
  EXPECT_LT(waitingCpu, waitingWall / 20) << "receiver used " << waitingCpu.count() << " us of processor time in "
                                          << waitingWall.count() << " us of waiting";
}

}  // namespace
}  // namespace wirekit
