// Nested messages: the "~q" markers of each level and reading back level by
// level.
#include <gtest/gtest.h>

#include <string>

#include "ParseProbe.h"

namespace wirekit::test {
namespace {

// deep (a = s) nested as x into mid (with b = t after it); mid nested as y
// into top.
struct WorkedExample {
  CParse deep, mid, top;
  WorkedExample() {
    deep.SetOperator("deep");
    deep.SetProperty("a", "s");
    mid.SetOperator("mid");
    mid.SetProperty("x", &deep);
    mid.SetProperty("b", "t");
    top.SetOperator("top");
    top.SetProperty("y", &mid);
  }
};

TEST(ParseNested, WorkedExampleStoresTwoLevelsOfMarkersAndReadsBackLevelByLevel) {
  WorkedExample ex;
  EXPECT_EQ(ex.mid.Encode(), "<mid x \"<deep a ~qs~q>\" b \"t\">\n");
  const CString line = ex.top.Encode();
  EXPECT_EQ(line, "<top y \"<mid x ~q<deep a ~qs~q>~q b ~qt~q>\">\n");

  ParseProbe top;
  top.Decode(line);
  EXPECT_EQ(Op(top), "top");
  EXPECT_EQ(top.List(), (Properties{{"y", "\"<mid x ~q<deep a ~qs~q>~q b ~qt~q>\""}}));

  // Reading y restores the markers around deep's line and around t only.
  CString y;
  ASSERT_EQ(top.GetValue("y", y), 1);
  top.TranslateParse(y);
  EXPECT_EQ(y, "\"<mid x \"<deep a ~qs~q>\" b \"t\">\"");

  ParseProbe mid;
  ASSERT_EQ(top.GetProperty("y", mid), 1);
  EXPECT_EQ(Op(mid), "mid");
  EXPECT_EQ(mid.List(), (Properties{{"x", "\"<deep a ~qs~q>\""}, {"b", "\"t\""}}));
  CString b;
  ASSERT_EQ(mid.GetProperty("b", b), 1);
  EXPECT_EQ(b, "t");

  ParseProbe deep;
  ASSERT_EQ(mid.GetProperty("x", deep), 1);
  EXPECT_EQ(Op(deep), "deep");
  EXPECT_EQ(deep.List(), (Properties{{"a", "\"s\""}}));
  CString a;
  ASSERT_EQ(deep.GetProperty("a", a), 1);
  EXPECT_EQ(a, "s");
}

// Every level carries strings with every special character, a number and
// the next level; each level is read back from the one above it.
TEST(ParseNested, ChainOfLevelsGivesBackEveryOperatorNameAndValue) {
  constexpr int kLevels = 6;
  const std::string text = "say \"hi\" <b>`x`q\n\r~ end";
  CParse levels[kLevels];
  for (int i = kLevels - 1; i >= 0; --i) {
    CParse& level = levels[i];
    level.SetOperator(("L" + std::to_string(i)).c_str());
    ASSERT_EQ(level.SetProperty("s", (text + std::to_string(i)).c_str()), 1);
    ASSERT_EQ(level.SetProperty("n", static_cast<long>(-1000 * i - 7)), 1);
    if (i + 1 < kLevels) {
      ASSERT_EQ(level.SetProperty("next", &levels[i + 1]), 1);
    }
    ASSERT_EQ(level.SetProperty("after", "tail"), 1);
  }
  CParse read;
  read.Decode(levels[0].Encode());
  for (int i = 0; i < kLevels; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Op(read), "L" + std::to_string(i));
    CString s;
    ASSERT_EQ(read.GetProperty("s", s), 1);
    EXPECT_EQ(s.Str(), text + std::to_string(i));
    long n = 0;
    ASSERT_EQ(read.GetProperty("n", n), 1);
    EXPECT_EQ(n, -1000 * i - 7);
    CString after;
    ASSERT_EQ(read.GetProperty("after", after), 1);
    EXPECT_EQ(after, "tail");
    CParse next;
    EXPECT_EQ(read.GetProperty("next", next), i + 1 < kLevels ? 1 : 0);
    if (i + 1 < kLevels) {
      EXPECT_EQ(next.Encode(), levels[i + 1].Encode());
      read.GetProperty("next", read);  // reading into the object itself
    }
  }
}

TEST(ParseNested, EmptyNestedMessageAndReadingIntoAFilledObject) {
  CParse inner;
  inner.SetOperator("inner");
  ParseProbe outer;
  ASSERT_EQ(outer.SetProperty("m", &inner), 1);
  EXPECT_EQ(outer.List(), (Properties{{"m", "\"<inner>\""}}));

  ParseProbe target;
  target.SetOperator("old");
  target.SetProperty("stale", 1L);
  ASSERT_EQ(outer.GetProperty("m", target), 1);
  EXPECT_EQ(Op(target), "inner");
  EXPECT_TRUE(target.List().empty());

  // A value that holds no message reads as an initialised object.
  ASSERT_EQ(outer.SetProperty("s", "text"), 1);
  target.SetProperty("stale", 1L);
  ASSERT_EQ(outer.GetProperty("s", target), 1);
  EXPECT_EQ(Op(target), "not_yet");
  EXPECT_TRUE(target.List().empty());
}

TEST(ParseNested, MarkerTextInsideANestedStringDoesNotSurvive) {
  CParse deep;
  deep.SetOperator("deep");
  deep.SetProperty("s", "a~qb");
  CParse mid;
  mid.SetProperty("x", &deep);
  CParse back;
  ASSERT_EQ(mid.GetProperty("x", back), 1);
  CString s;
  ASSERT_EQ(back.GetProperty("s", s), 1);
  // The marker in the text closes the value: only "a" is left of it.
  EXPECT_EQ(s, "a");
}

// Found by fuzzing nested read-back: an operator holding ~q, like a name or
// string, is written unchanged and read back as a quote one level down.
TEST(ParseNested, MarkerTextInsideANestedOperatorDoesNotSurvive) {
  CParse deep;
  deep.SetOperator("caX~qqq");
  CParse mid;
  mid.SetProperty("x", &deep);
  CParse back;
  ASSERT_EQ(mid.GetProperty("x", back), 1);
  EXPECT_EQ(Op(back), "caX\"qq");
}

TEST(ParseNested, TranslateRestoresOnlyTheFirstLevelAndEndsOnUnbalancedMarkers) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"no bracket ~q here~q", "no bracket ~q here~q"},
      {"<at the start ~qx~q>", "<at the start ~qx~q>"},
      {"\"<a s ~qx~q>\"", "\"<a s \"x\">\""},
      {"\"<a m ~q<b s ~qx~q>~q>\"", "\"<a m \"<b s ~qx~q>\">\""},
      {"\"<a m ~q<b s ~qx~q>", "\"<a m \"<b s ~qx~q>"},  // deeper message never closed
      {"\"<a m ~q<b", "\"<a m \"<b"},
      {"\"<a m ~q<b>~q c ~qy~q>\"", "\"<a m \"<b>\" c \"y\">\""},
      {"\"<a ~q", "\"<a \""},
      {"\"<a ~~qq~", "\"<a ~\"q~"},
      {"\"<a ~q<~q<~q>~q>~q>~q\"", "\"<a \"<~q<~q>~q>\">\"\""},
      {"\"<a ~q>~q<~q\"", "\"<a \">\"<~q\""},
  };
  ParseProbe parse;
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    CString s(text);
    parse.TranslateParse(s);
    EXPECT_EQ(s, expected);
  }
}

}  // namespace
}  // namespace wirekit::test
