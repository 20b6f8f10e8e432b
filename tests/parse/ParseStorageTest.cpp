// Where a message keeps its properties: the node room it reuses after being
// emptied, the name lookups of short and long lists, the text it reads from
// its own strings, and lines longer than the room kept on the stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParseProbe.h"

namespace wirekit::test {
namespace {

// Names and values of n properties; every fifth value is long enough to
// leave the string's own short buffer.
Properties Numbered(int n, const std::string& tag) {
  Properties list;
  for (int i = 0; i < n; ++i) {
    std::string value = tag + std::to_string(i);
    if (i % 5 == 0) {
      value += std::string(40, 'v');
    }
    list.emplace_back("p" + std::to_string(i), value);
  }
  return list;
}

void Fill(ParseProbe& parse, const Properties& list) {
  for (const auto& [name, value] : list) {
    ASSERT_EQ(parse.AddProperty(name.c_str(), value.c_str()), 1) << name;
  }
}

void ExpectHolds(const ParseProbe& parse, const Properties& list) {
  EXPECT_EQ(parse.List(), list);
  EXPECT_TRUE(parse.RingIsConsistent());
  for (const auto& [name, value] : list) {
    CString got;
    ASSERT_EQ(parse.GetValue(name.c_str(), got), 1) << name;
    EXPECT_EQ(got.Str(), value);
  }
  EXPECT_EQ(parse.IsExist(("p" + std::to_string(list.size())).c_str()), 0);
}

// Every way of emptying a message, at sizes on both sides of the room the
// nodes grow in and of the size where the name index changes its form:
// each refill holds exactly what was added, however full it was before.
TEST(ParseStorage, RefillsAfterEveryWayOfEmptyingHoldOnlyTheNewProperties) {
  enum class Empty { kDeleteAll, kInitialize, kDecode };
  const int sizes[] = {0, 1, 10, 11, 12, 16, 17, 33, 34, 1100, 3000};
  for (const Empty how : {Empty::kDeleteAll, Empty::kInitialize, Empty::kDecode}) {
    ParseProbe parse;
    for (int round = 0; round < 2; ++round) {
      for (const int n : sizes) {
        SCOPED_TRACE(testing::Message() << "emptied by " << static_cast<int>(how) << ", round " << round << ", " << n
                                        << " properties");
        switch (how) {
          case Empty::kDeleteAll:
            parse.DeleteAllProperties();
            break;
          case Empty::kInitialize:
            parse.Initialize();
            break;
          case Empty::kDecode:
            parse.Decode("<empty>");
            break;
        }
        EXPECT_TRUE(parse.List().empty());
        const Properties list = Numbered(n, std::to_string(round) + ":");
        Fill(parse, list);
        ExpectHolds(parse, list);
      }
    }
  }
}

// One message decoding line after line, long and short, each line with
// names repeated (the first one counts) and some ending in one long value
// after a run of short properties: each time it holds exactly that line's
// properties, found by name, and keeps the room it grew for the next line.
TEST(ParseStorage, DecodingLinesOfEverySizeIntoOneMessage) {
  const int counts[] = {0, 5, 17, 40, 1000, 30000, 100, 5000, 30000, 17, 3};
  CParse parse;
  for (int round = 0; round < 2; ++round) {
    for (const int n : counts) {
      for (const bool bLongTail : {false, true}) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " properties"
                                        << (bLongTail ? ", long last value" : ""));
        std::string line = "<op" + std::to_string(n);
        std::string expected = line;
        std::vector<std::pair<std::string, std::string>> kept;
        for (int i = 0; i < n; ++i) {
          // Every seventh name is one used before: dropped.
          const bool bRepeat = i % 7 == 6;
          const std::string name = "n" + std::to_string(bRepeat ? i - 6 : i);
          const std::string value = "\"v" + std::to_string(i) + std::to_string(round) + "\"";
          line += " " + name + " " + value;
          if (!bRepeat) {
            expected += " " + name + " " + value;
            kept.emplace_back(name, value.substr(1, value.size() - 2));
          }
        }
        if (bLongTail) {
          const std::string value = "\"" + std::string(200000, 'x') + "\"";
          line += " tail " + value;
          expected += " tail " + value;
        }
        parse.Decode((line + ">\n").c_str());
        ASSERT_EQ(parse.Encode().Str(), expected + ">\n");
        for (const auto& [name, value] : kept) {
          CString got;
          ASSERT_EQ(parse.GetProperty(name.c_str(), got), 1) << name;
          ASSERT_EQ(got.Str(), value) << name;
        }
        long absent = 0;
        EXPECT_EQ(parse.GetProperty(("n" + std::to_string(n)).c_str(), absent), 0);
      }
    }
  }
}

// Names that differ from a stored one in a single byte, at every place and
// for every length, are other names, in a list short enough to be matched
// by tags and in one long enough to be hashed.
TEST(ParseStorage, LookupsTellApartNamesDifferingInAnyOneByte) {
  for (const int count : {12, 40}) {
    SCOPED_TRACE(testing::Message() << count << " names");
    ParseProbe parse;
    std::vector<std::string> names;
    for (int length = 1; length <= count; ++length) {
      std::string name;
      for (int i = 0; i < length; ++i) {
        name += static_cast<char>('a' + (length * 7 + i * 3) % 26);
      }
      names.push_back(name);
      ASSERT_EQ(parse.AddProperty(name.c_str(), std::to_string(length).c_str()), 1);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      CString value;
      ASSERT_EQ(parse.GetValue(names[i].c_str(), value), 1);
      EXPECT_EQ(value.Str(), std::to_string(i + 1));
      for (std::size_t at = 0; at < names[i].size(); ++at) {
        std::string other = names[i];
        other[at] = 'Z';
        EXPECT_EQ(parse.IsExist(other.c_str()), 0) << other;
        EXPECT_EQ(parse.AddProperty(other.c_str(), "x"), 1) << other;
        EXPECT_EQ(parse.AddProperty(other.c_str(), "y"), 0) << other;
      }
    }
    EXPECT_TRUE(parse.RingIsConsistent());
  }
}

// Reading text that the object itself holds (its operator, any name or
// value, long or short) gives what reading a copy of it gives.
TEST(ParseStorage, ReadingItsOwnTextEqualsReadingACopy) {
  struct SelfDecoding : ParseProbe {
    // The strings of the object, the operator first, then ring order.
    std::vector<const CString*> Strings() const {
      std::vector<const CString*> strings = {&m_strOperator};
      for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
        strings.push_back(&p->m_strName);
        strings.push_back(&p->m_strValue);
      }
      return strings;
    }
  };
  auto fill = [](SelfDecoding& parse) {
    parse.SetOperator("<op a 1 b \"two\">");
    ASSERT_EQ(parse.AddProperty("<n", "<x k v>"), 1);
    ASSERT_EQ(parse.AddProperty("long", "<inner x \"some longer text that leaves the short buffer\" y 2>"), 1);
    ASSERT_EQ(parse.AddProperty("last", "<z>"), 1);
  };
  SelfDecoding probe;
  fill(probe);
  const std::size_t count = probe.Strings().size();
  for (std::size_t i = 0; i < count; ++i) {
    SelfDecoding parse;
    fill(parse);
    const CString* own = parse.Strings()[i];
    SCOPED_TRACE(own->Str());
    ParseProbe fromCopy;
    fromCopy.Decode(CString(*own));
    parse.Decode(*own);
    EXPECT_EQ(Op(parse), Op(fromCopy));
    EXPECT_EQ(parse.List(), fromCopy.List());
    EXPECT_TRUE(parse.RingIsConsistent());
  }

  // A nested message read into the very object that holds it.
  CParse inner;
  inner.SetOperator("inner");
  inner.SetProperty("s", "a b");
  ParseProbe outer;
  outer.SetProperty("m", &inner);
  outer.SetProperty("after", 1L);
  ASSERT_EQ(outer.GetProperty("m", outer), 1);
  EXPECT_EQ(Op(outer), "inner");
  EXPECT_EQ(outer.List(), (Properties{{"s", "\"a`sb\""}}));

  // A string read into the very string that stores it, short and long.
  struct SelfReading : ParseProbe {
    CString& FirstValue() { return m_pHead->m_pNext->m_strValue; }
  };
  for (const std::string& text : {std::string("a b`"), std::string(100, ' ') + "<`>"}) {
    SelfReading parse;
    ASSERT_EQ(parse.SetProperty("s", text.c_str()), 1);
    ASSERT_EQ(parse.GetProperty("s", parse.FirstValue()), 1);
    EXPECT_EQ(parse.FirstValue().Str(), text);
  }
}

// Lines and nested values around and far beyond the room kept on the stack
// for them are written and read back whole.
TEST(ParseStorage, LongLinesAndNestedValuesSurviveWhole) {
  for (std::size_t length = 470; length <= 530; length += 3) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{5000}}) {
      SCOPED_TRACE(testing::Message() << "value of " << length + extra << " bytes");
      const std::string text(length + extra, 'x');
      CParse deep;
      deep.SetOperator("deep");
      deep.SetProperty("s", text.c_str());
      deep.SetProperty("n", 7L);
      const CString deepLine = deep.Encode();
      EXPECT_EQ(deepLine.Str(), "<deep s \"" + text + "\" n 7>\n");

      CParse outer;
      outer.SetOperator("outer");
      ASSERT_EQ(outer.SetProperty("m", &deep), 1);
      ParseProbe got;
      got.Decode(outer.Encode());
      ParseProbe back;
      ASSERT_EQ(got.GetProperty("m", back), 1);
      EXPECT_EQ(back.Encode(), deepLine);
      CString s;
      ASSERT_EQ(back.GetProperty("s", s), 1);
      EXPECT_EQ(s.Str(), text);
    }
  }
}

// A stored name or value is written up to its first zero byte, as "%s"
// writes it, in a short line and in one beyond the stack room, alone and
// nested.
TEST(ParseStorage, EncodeWritesNamesAndValuesUpToTheirFirstZeroByte) {
  for (const std::size_t fill : {std::size_t{0}, std::size_t{600}}) {
    SCOPED_TRACE(testing::Message() << fill << " bytes of filler");
    const std::string filler(fill, 'f');
    const Properties stored = {{"a", std::string("1\0hidden", 8)},
                               {std::string("b\0c", 3), "2"},
                               {"pad", filler},
                               {"z", std::string("\0", 1)}};
    ParseProbe parse;
    parse.SetOperator("op");
    std::string expected = "<op";
    for (const auto& [name, value] : stored) {
      ASSERT_EQ(parse.AddProperty(CString(name.data(), static_cast<int>(name.size())),
                                  CString(value.data(), static_cast<int>(value.size()))),
                1);
      expected += " " + std::string(name.c_str()) + " " + std::string(value.c_str());
    }
    expected += ">\n";
    EXPECT_EQ(parse.Encode().Str(), expected);

    ParseProbe outer;
    ASSERT_EQ(outer.SetProperty("m", &parse), 1);
    CString nested;
    ASSERT_EQ(outer.GetValue("m", nested), 1);
    EXPECT_EQ(nested.Str(), "\"" + expected.substr(0, expected.size() - 1) + "\"");
  }
}

}  // namespace
}  // namespace wirekit::test
