// CDebug: lines appended to one rich-edit control, from any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LoopThread.h"
#include "support/Support.h"
#include "wirekit/platform/window/Window.h"
#include "wirekit/window/Debug.h"

namespace wirekit {
namespace {

using test::kPatience;
using test::LoopThread;

HWND MakeControl(const char* text) {
  return CreateWindowEx(0, RICHEDIT_CLASS, text, ES_MULTILINE | ES_READONLY, 0, 0, 200, 100, nullptr, nullptr, nullptr,
                        nullptr);
}

// WM_GETTEXT counts the terminator in the buffer size but not in its result. For "keep" the buffer
// has 5 bytes, 4 is returned, and the resize drops the terminator.
std::string TextOf(HWND h) {
  const auto n = static_cast<std::size_t>(SendMessage(h, WM_GETTEXTLENGTH, 0, 0));
  std::string s(n + 1, '\0');
  s.resize(static_cast<std::size_t>(
      SendMessage(h, WM_GETTEXT, static_cast<WPARAM>(s.size()), reinterpret_cast<LPARAM>(s.data()))));
  return s;
}

CHARRANGE SelectionOf(HWND h) {
  // Starts from values no test expects, so a request that went unanswered shows up as a mismatch.
  CHARRANGE r{-7, -7};
  SendMessage(h, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&r));
  return r;
}

void Select(HWND h, LONG from, LONG to) {
  CHARRANGE r{from, to};
  SendMessage(h, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&r));
}

class DebugOut : public ::testing::Test {
 protected:
  // The target control is shared by the whole process. Clearing it here, even after a failed
  // assertion, gives the next test the null start that the first one asserts.
  void TearDown() override { CDebug::SetDebugWnd(nullptr); }
};

TEST_F(DebugOut, OffUntilAControlIsNamedAndAfterItIsCleared) {
  HWND h = MakeControl("keep");
  ASSERT_EQ(CDebug::m_hWnd.load(), nullptr);
  CDebug::TextOut("before");
  EXPECT_EQ(TextOf(h), "keep");

  CDebug::SetDebugWnd(h);
  EXPECT_EQ(CDebug::m_hWnd.load(), h);
  CDebug::TextOut("during");
  CDebug::SetDebugWnd(nullptr);
  CDebug::TextOut("after");
  // Only the middle text arrives, which shows that the other two were dropped and not kept for
  // later.
  EXPECT_EQ(TextOf(h), "keepduring\n");
  DestroyWindow(h);
}

// On the control's own thread every request is handled at once: no loop
// runs here.
TEST_F(DebugOut, AppendsTheTextAndOneLineFeedAtTheEnd) {
  struct Case {
    const char* what;
    const char* initial;
    LONG selFrom;  // a selection the user made, or -2 for none
    LONG selTo;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"empty text is a lone line feed", "", -2, 0, "", "\n"},
      {"a text ending in a line feed ends in two", "", -2, 0, "line\n", "line\n\n"},
      {"lines follow one another", "abc\n", -2, 0, "def", "abc\ndef\n"},
      {"a selection in the middle is neither replaced nor followed", "user text", 2, 5, "x", "user textx\n"},
      {"a selection of everything is not replaced", "user text", 0, -1, "x", "user textx\n"},
      {"the caret at the start does not matter", "user text", 0, 0, "x", "user textx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND h = MakeControl(c.initial);
    // The marker for "none" is -2 because -1 is in use: 0 to -1 selects everything.
    if (c.selFrom != -2) {
      Select(h, c.selFrom, c.selTo);
    }
    CDebug::SetDebugWnd(h);
    CDebug::TextOut(c.text);
    EXPECT_EQ(TextOf(h), c.expected);
    // The caret must end up behind the new text with nothing selected. For "user textx\n" both
    // ends are 11.
    const auto end = static_cast<LONG>(std::string(c.expected).size());
    EXPECT_EQ(SelectionOf(h).cpMin, end);
    EXPECT_EQ(SelectionOf(h).cpMax, end);
    DestroyWindow(h);
  }
}

TEST_F(DebugOut, FromAnotherThreadWhileTheControlsThreadRunsItsLoop) {
  LoopThread owner;
  // A window belongs to the thread that creates it, so the control is made on the loop's thread.
  // The selection of the first three characters would expose a TextOut that replaced it.
  HWND h = owner.Run([] {
    HWND control = MakeControl("start\n");
    Select(control, 0, 3);
    return control;
  });
  CDebug::SetDebugWnd(h);

  std::string expected = "start\n";
  std::thread writer([&expected] {
    for (int i = 0; i < 100; ++i) {
      const std::string line = "line " + std::to_string(i);
      CDebug::TextOut(line.c_str());
      expected += line + "\n";
    }
  });
  // The join must come before expected is read, since the writer changes it without a lock.
  writer.join();
  EXPECT_EQ(owner.Run([h] { return TextOf(h); }), expected);
  // Asked from the test's thread, so this request crosses threads as well. The size is 6 for
  // "start\n", plus 10 lines of 7 bytes and 90 of 8, which makes 796.
  EXPECT_EQ(SelectionOf(h).cpMax, static_cast<LONG>(expected.size()));

  // Writers on several threads at once: each byte arrives. (The three
  // requests of one TextOut are not one step, so lines of different threads
  // may end up inside one another.)
  constexpr int kWriters = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < kLines; ++i) {
        CDebug::TextOut("0123456789");
      }
    });
  }
  for (std::thread& t : writers) {
    t.join();
  }
  const std::string after = TextOf(h);
  // Each call adds 10 digits and a line feed, so 4 writers with 50 lines each add 2200 bytes and
  // 200 line feeds. Counts are compared instead of text because the interleaving varies from run
  // to run.
  EXPECT_EQ(after.size(), expected.size() + kWriters * kLines * 11);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'),
            std::count(expected.begin(), expected.end(), '\n') + kWriters * kLines);

  // A window can be destroyed only by the thread that owns it.
  owner.Run([h] { return DestroyWindow(h); });
}

TEST_F(DebugOut, ControlThatNoLongerExistsIgnoresTheText) {
  LoopThread owner;
  HWND h = owner.Run([] { return MakeControl(""); });
  CDebug::SetDebugWnd(h);
  ASSERT_TRUE(owner.Run([h] { return DestroyWindow(h); }));
  owner.Stop();  // no loop would answer a request that waited

  // The async policy forces a separate thread. A deferred call would not start, and wait_for would
  // answer deferred instead of ready.
  auto done = std::async(std::launch::async, [] { CDebug::TextOut("into the void"); });
  EXPECT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(CDebug::m_hWnd.load(), h);  // never cleared by the library
  EXPECT_FALSE(IsWindow(h));
}

}  // namespace
}  // namespace wirekit
