// Kernel handles: every handle is one reference of its own, a closed handle
// names nothing any more, and a handle value is never given out again.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/Support.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Thread.h"

namespace wirekit {
namespace {

const DWORD kPatienceMs = static_cast<DWORD>(test::kPatience.count());

HANDLE StartedThatEnds() {
  return CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 5; }, nullptr, 0, nullptr);
}

// Closing a handle twice used to release its object twice: the second call
// read (and freed) memory that the first had already given back.
TEST(Handles, ClosingAClosedHandleFailsAndTouchesNothing) {
  struct Case {
    const char* name;
    HANDLE (*make)();
  };
  const Case cases[] = {
      {"event", [] { return CreateEvent(nullptr, FALSE, FALSE, nullptr); }},
      {"thread", &StartedThatEnds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = c.make();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, c.make == &StartedThatEnds ? kPatienceMs : 0),
              c.make == &StartedThatEnds ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(ResetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(h, &code));
  }
}

// A second handle to one object is a handle of its own: closing the first
// (even twice) leaves the second working, and the object lives until the
// second is closed too.
TEST(Handles, EveryReferenceIsAHandleOfItsOwn) {
  HANDLE first = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = RetainHandle(first);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  ASSERT_TRUE(SetEvent(first));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_FALSE(CloseHandle(second));
  EXPECT_EQ(RetainHandle(first), nullptr);
}

// A stale handle must never name an object made later, or closing it by
// mistake would close somebody else's event.
TEST(Handles, AClosedHandleIsNeverGivenOutAgain) {
  std::set<HANDLE> closed;
  for (int i = 0; i < 2000; ++i) {
    HANDLE h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(closed.count(h), 0u) << "handle " << h << " came back after it was closed";
    ASSERT_TRUE(CloseHandle(h));
    closed.insert(h);
  }
}

}  // namespace
}  // namespace wirekit
