// The layer's rich-edit control: text and selection messages.
#include <gtest/gtest.h>

#include <string>

#include "wirekit/platform/window/Window.h"

namespace wirekit {
namespace {

// Each test gets its own control holding "hello world" (11 bytes), so a test may change text and
// selection without restoring them.
class RichEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    m_h = CreateWindowEx(0, RICHEDIT_CLASS, "hello world", ES_MULTILINE, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                         nullptr);
    ASSERT_NE(m_h, nullptr);
  }
  void TearDown() override { DestroyWindow(m_h); }

  // Sizes the buffer one byte past the reported length for the terminator, then trims to the count
  // WM_GETTEXT returns, which leaves the terminator out: length 11 gives a 12-byte buffer and a
  // final size of 11.
  std::string Text() const {
    const auto n = static_cast<std::size_t>(SendMessage(m_h, WM_GETTEXTLENGTH, 0, 0));
    std::string s(n + 1, '\0');
    const auto copied = static_cast<std::size_t>(
        SendMessage(m_h, WM_GETTEXT, static_cast<WPARAM>(s.size()), reinterpret_cast<LPARAM>(s.data())));
    s.resize(copied);
    return s;
  }
  CHARRANGE Selection() const {
    // No test expects -7, so a message that leaves the range unwritten fails the comparison
    // instead of passing by luck.
    CHARRANGE r{-7, -7};
    SendMessage(m_h, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&r));
    return r;
  }

  HWND m_h = nullptr;
};

TEST_F(RichEdit, StartsWithItsTitleAndTheCaretAtTheStart) {
  EXPECT_EQ(Text(), "hello world");
  EXPECT_EQ(Selection().cpMin, 0);
  EXPECT_EQ(Selection().cpMax, 0);
}

TEST_F(RichEdit, SelectionRangesAndReplacement) {
  struct Case {
    const char* what;
    CHARRANGE set;
    CHARRANGE expected;
    const char* replacement;
    const char* after;
  };
  // "hello world" is 11 bytes.
  const Case cases[] = {
      {"plain range", {6, 11}, {6, 11}, "there", "hello there"},
      {"end -1 is the end of the text", {6, -1}, {6, 11}, "you", "hello you"},
      {"all", {0, -1}, {0, 11}, "", ""},
      {"empty range at the end appends", {11, 11}, {11, 11}, "!\n", "hello world!\n"},
      {"past the end is the end", {50, 60}, {11, 11}, ".", "hello world."},
      {"reversed range is put in order", {5, 0}, {0, 5}, "HELLO", "HELLO world"},
      {"negative start is the start", {-5, 2}, {0, 2}, "J", "Jllo world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case replaced part of the text, so every case starts again from the same 11
    // bytes.
    ASSERT_TRUE(SendMessage(m_h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("hello world")));
    CHARRANGE set = c.set;
    // The result is the end of the selection as applied, not as requested: {50, 60} answers 11.
    EXPECT_EQ(SendMessage(m_h, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&set)), c.expected.cpMax);
    EXPECT_EQ(Selection().cpMin, c.expected.cpMin);
    EXPECT_EQ(Selection().cpMax, c.expected.cpMax);
    SendMessage(m_h, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(c.replacement));
    EXPECT_EQ(Text(), c.after);
    // The caret stands right after the inserted text.
    const auto caret = static_cast<LONG>(c.expected.cpMin + std::string(c.replacement).size());
    // Replacing {6, 11} with "you" puts the caret at 6 + 3 = 9, and both ends must agree on it.
    EXPECT_EQ(Selection().cpMin, caret);
    EXPECT_EQ(Selection().cpMax, caret);
  }
}

TEST_F(RichEdit, StartMinusOneDropsTheSelectionAtItsEnd) {
  CHARRANGE set{2, 7};
  SendMessage(m_h, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&set));
  // A start of exactly -1 collapses the current selection to its end, so {2, 7} becomes {7, 7} and
  // the 0 here has no effect. Other negative starts, such as -5 in the table above, clamp to 0
  // instead.
  CHARRANGE drop{-1, 0};
  SendMessage(m_h, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&drop));
  EXPECT_EQ(Selection().cpMin, 7);
  EXPECT_EQ(Selection().cpMax, 7);
}

TEST_F(RichEdit, SetTextReplacesEverythingAndResetsTheSelection) {
  // Selecting everything first gives the later check for 0 a selection that really had to be
  // reset.
  CHARRANGE all{0, -1};
  SendMessage(m_h, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&all));
  ASSERT_TRUE(SendMessage(m_h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("new")));
  EXPECT_EQ(Text(), "new");
  EXPECT_EQ(Selection().cpMax, 0);
  // A null text pointer is accepted and empties the control.
  ASSERT_TRUE(SendMessage(m_h, WM_SETTEXT, 0, 0));
  EXPECT_EQ(Text(), "");
}

TEST_F(RichEdit, GetTextStopsAtTheBufferAndAlwaysTerminates) {
  struct Case {
    WPARAM capacity;
    LRESULT copied;
    const char* text;
  };
  // The capacity includes the terminator, so 4 yields "hel" and a return of 3. With capacity 0
  // nothing is written, not even a terminator, and the 15 filler characters show through.
  const Case cases[] = {
      {0, 0, "xxxxxxxxxxxxxxx"}, {1, 0, ""}, {4, 3, "hel"}, {12, 11, "hello world"}, {64, 11, "hello world"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    char buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    // Ends the filler string for the case that writes nothing. The longest text puts its own
    // terminator at index 11, ahead of this one.
    buffer[15] = '\0';
    EXPECT_EQ(SendMessage(m_h, WM_GETTEXT, c.capacity, reinterpret_cast<LPARAM>(buffer)), c.copied);
    EXPECT_STREQ(buffer, c.text);
  }
}

}  // namespace
}  // namespace wirekit
