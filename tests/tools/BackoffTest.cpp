// The pauses between the command's connect attempts: each lies between
// half of its step and all of it, the steps double from 50 ms to at most
// 1 s, and clients with different seeds do not pause alike (the point of
// the random half: a thousand clients that lost their server together do
// not come back together).
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tools/Backoff.h"

namespace wirekit::test {
namespace {

using tool::Backoff;

TEST(Backoff, DoublesFromFiftyMillisecondsToOneSecondHalfOfItRandom) {
  for (std::uint32_t seed = 1; seed <= 50; ++seed) {
    Backoff backoff(seed);
    int step = Backoff::kFirstMs;
    for (int attempt = 0; attempt < 12; ++attempt) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", pause " << attempt);
      const int pause = backoff.Next();
      EXPECT_GE(pause, step - step / 2);
      EXPECT_LE(pause, step);
      step = std::min(step * 2, Backoff::kLongestMs);
    }
  }
}

TEST(Backoff, StartsOverAfterASuccess) {
  Backoff backoff(7);
  for (int i = 0; i < 6; ++i) {
    backoff.Next();
  }
  backoff.Reset();
  EXPECT_LE(backoff.Next(), Backoff::kFirstMs);
}

TEST(Backoff, ClientsPauseApart) {
  // The first pauses of a hundred clients: spread over the random half of
  // the first step, not one value.
  std::set<int> first;
  for (std::uint32_t seed = 0; seed < 100; ++seed) {
    first.insert(Backoff(seed).Next());
  }
  EXPECT_GE(first.size(), 10u) << "a hundred clients took only " << first.size() << " different first pauses";
}

}  // namespace
}  // namespace wirekit::test
