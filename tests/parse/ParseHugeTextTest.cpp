// Texts longer than a CString can hold with a length it reports (its lengths
// are ints: at most 2^31 - 1 bytes). Whatever would have to be one is
// refused: setters return 0, getters 0 with their argument untouched, Encode
// and ConvertString give an empty text, Decode drops the piece and what
// follows it. Nothing writes outside a buffer.
//
// Each case needs one to four GiB of memory and a few seconds: a case runs
// only when the machine has that much memory free, and says so when it is
// skipped. ThreadSanitizer maps several times the memory a test touches, so
// its build skips them (the AddressSanitizer build runs them).
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "ParseProbe.h"
#include "support/Sanitizers.h"

namespace wirekit::test {
namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;
// The first length a CString cannot report.
constexpr std::size_t kTooLong = std::size_t{INT_MAX} + 1;

// MemAvailable of /proc/meminfo in bytes, 0 when unknown.
std::size_t AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::size_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") {
      return kib * 1024;
    }
  }
  return 0;
}

// A text of n bytes of ch. Up to the limit it is made in place; past it, a
// CString can only be made from a copy.
CString Repeated(std::size_t n, char ch) {
  if (n <= INT_MAX) {
    return CString(ch, static_cast<int>(n));
  }
  return CString(std::string(n, ch));
}

// A line of head, n bytes of ch and tail, made in one block.
std::string Line(const char* head, std::size_t n, char ch, const char* tail) {
  std::string line;
  line.reserve(n + 64);
  line += head;
  line.append(n, ch);
  line += tail;
  return line;
}

// Checks that copy nothing large: a failure must not print gigabytes.
struct HugeCase {
  const char* what;
  std::size_t nNeeded;  // peak bytes the case takes (measured, rounded up)
  std::function<void()> check;
};

class Editor : public ParseProbe {
 public:
  CString& LastValue() { return m_pHead->m_pPrev->m_strValue; }
};

const HugeCase kCases[] = {
    {"a string value whose escape passes the limit is refused", kGiB + kGiB / 2,
     [] {
       CParse parse;
       EXPECT_EQ(parse.SetProperty("s", Repeated(kGiB, ' ')), 0);
       CString got("untouched");
       EXPECT_EQ(parse.GetProperty("s", got), 0);
       EXPECT_EQ(parse.Encode(), "<not_yet>\n");
     }},
    {"a name whose escape passes the limit is refused", kGiB + kGiB / 2,
     [] {
       CParse parse;
       EXPECT_EQ(parse.SetProperty(Repeated(kGiB, '<'), 1L), 0);
       EXPECT_EQ(parse.Encode(), "<not_yet>\n");
     }},
    {"escaping past the limit gives an empty text", kGiB + kGiB / 2,
     [] {
       ParseProbe parse;
       EXPECT_TRUE(parse.ConvertString(Repeated(kGiB, '"'), 0).IsEmpty());
     }},
    {"a nested message whose quote markers pass the limit is refused", 2 * kGiB + kGiB / 2,
     [] {
       ParseProbe inner;
       ASSERT_EQ(inner.AddProperty("q", Repeated(kGiB, '"')), 1);
       CParse outer;
       EXPECT_EQ(outer.SetProperty("m", &inner), 0);
       EXPECT_EQ(outer.Encode(), "<not_yet>\n");
     }},
    {"a line that passes the limit is not written: Encode gives an empty text", 2 * kGiB + kGiB / 2,
     [] {
       ParseProbe parse;
       ASSERT_EQ(parse.AddProperty("a", Repeated(kGiB, 'x')), 1);
       ASSERT_EQ(parse.AddProperty("b", Repeated(kGiB, 'y')), 1);
       EXPECT_TRUE(parse.Encode().IsEmpty());
       CParse outer;
       EXPECT_EQ(outer.SetProperty("m", &parse), 0);
     }},
    {"adding a name or value that passes the limit is refused", 4 * kGiB + kGiB / 2,
     [] {
       ParseProbe parse;
       EXPECT_EQ(parse.AddProperty("a", Repeated(kTooLong, 'x')), 0);
       EXPECT_EQ(parse.AddProperty(Repeated(kTooLong, 'n'), "1"), 0);
       EXPECT_EQ(parse.Encode(), "<not_yet>\n");
     }},
    {"reading a stored string that passes the limit is refused", 4 * kGiB + kGiB / 2,
     [] {
       Editor parse;
       ASSERT_EQ(parse.AddProperty("s", "\"\""), 1);
       parse.LastValue() = Repeated(kTooLong + 2, 'x');
       CString got("untouched");
       EXPECT_EQ(parse.GetProperty("s", got), 0);
       EXPECT_EQ(got, "untouched");
     }},
    {"decoding an operator that passes the limit leaves the object initialised", 2 * kGiB + kGiB / 2,
     [] {
       const std::string line = Line("<", kTooLong, 'o', ">\n");
       CParse parse;
       parse.Decode(line.c_str());
       EXPECT_EQ(parse.Encode(), "<not_yet>\n");
     }},
    {"decoding a value that passes the limit keeps what came before it", 2 * kGiB + kGiB / 2,
     [] {
       const std::string line = Line("<op a 1 b ", kTooLong, 'v', " c 3>\n");
       CParse parse;
       parse.Decode(line.c_str());
       EXPECT_EQ(parse.Encode(), "<op a 1>\n");
     }},
};

TEST(ParseHugeText, WhatACStringCannotHoldIsRefused) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "texts of several GiB are checked in the AddressSanitizer build, not under ThreadSanitizer";
  }
  int nRun = 0;
  for (const HugeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::size_t available = AvailableMemory();
    // Room for the case and a margin for everything else on the machine.
    if (available < c.nNeeded + 2 * kGiB) {
      std::printf("[ SKIPPED  ] %s: needs %zu MiB free, %zu MiB available\n", c.what, (c.nNeeded + 2 * kGiB) >> 20,
                  available >> 20);
      continue;
    }
    c.check();
    ++nRun;
  }
  if (nRun == 0) {
    GTEST_SKIP() << "no case had the memory it needs free";
  }
}

}  // namespace
}  // namespace wirekit::test
