// Messages are plain data that may move between threads: one filled on a
// thread may be emptied or destroyed on another, and a thread may end while
// it still keeps freed node memory for reuse.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "ParseProbe.h"

namespace wirekit::test {
namespace {

std::unique_ptr<CParse> Filled(int n) {
  auto parse = std::make_unique<CParse>();
  parse->SetOperator("m");
  for (int i = 0; i < 40; ++i) {
    parse->SetProperty(("k" + std::to_string(i)).c_str(), static_cast<long>(n * 100 + i));
  }
  return parse;
}

TEST(ParseThreads, MessagesFilledOnOneThreadDieOnAnother) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::unique_ptr<CParse>>> made(kThreads);
  std::vector<std::unique_ptr<CParse>> fromMain;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    fromMain.push_back(Filled(i));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made, &fromMain] {
      // Frees what the main thread filled, then fills its own from that memory.
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        fromMain[static_cast<std::size_t>(i)].reset();
      }
      for (int i = 0; i < kPerThread; ++i) {
        made[static_cast<std::size_t>(t)].push_back(Filled(i));
        CParse scratch;
        scratch.Decode(made[static_cast<std::size_t>(t)].back()->Encode());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The threads have ended; their messages are read and freed here.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      long value = 0;
      ASSERT_EQ(made[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)]->GetProperty("k39", value), 1);
      EXPECT_EQ(value, i * 100 + 39);
    }
    made[static_cast<std::size_t>(t)].clear();
  }
}

}  // namespace
}  // namespace wirekit::test
