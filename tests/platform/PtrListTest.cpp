#include <gtest/gtest.h>

#include <deque>

#include "wirekit/platform/kernel/PtrList.h"

namespace wirekit {
namespace {

// Interleaved adds and removes across several node blocks keep FIFO order
// and the count, checked against a reference queue.
TEST(PtrList, KeepsOrderAndCountAcrossBlocks) {
  CPtrList list(10);
  std::deque<int> reference;
  int values[200];
  for (int i = 0; i < 200; ++i) {
    values[i] = i;
  }
  int next = 0;
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 5 && next < 200; ++k, ++next) {
      list.AddTail(&values[next]);
      reference.push_back(next);
    }
    if (round % 3 == 0) {
      for (int k = 0; k < 4 && !reference.empty(); ++k) {
        ASSERT_EQ(*static_cast<int*>(list.RemoveHead()), reference.front());
        reference.pop_front();
      }
    }
    ASSERT_EQ(list.GetCount(), static_cast<int>(reference.size()));
  }
  while (!reference.empty()) {
    ASSERT_EQ(*static_cast<int*>(list.RemoveHead()), reference.front());
    reference.pop_front();
  }
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetBlockSize(), 10);
}

}  // namespace
}  // namespace wirekit
