// An object of CParse keeps a small message's properties as the text of its
// line, where an object of a derived class keeps nodes, which the class may
// walk. Both must answer every call alike: the same calls go to one of each
// (random lines decoded, random properties set, messages growing past what
// the text form holds, nested messages read into themselves), and every
// answer and every encoded line must agree. A mismatch prints the calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ParseProbe.h"

namespace wirekit::test {
namespace {

std::string Random(std::mt19937& rng, const std::string& alphabet, std::size_t maxLength) {
  std::string text(std::uniform_int_distribution<std::size_t>(0, maxLength)(rng), ' ');
  for (char& ch : text) {
    ch = alphabet[rng() % alphabet.size()];
  }
  return text;
}

// A plain message and a derived one, given the same calls; the log says
// which, for the message of a failure.
class Pair {
 public:
  std::ostringstream log;

  void Decode(const std::string& text) {
    log << "Decode(\"" << text << "\") ";
    plain.Decode(text.c_str());
    probe.Decode(text.c_str());
  }
  // The value as bytes, which may hold zero bytes.
  void SetString(const std::string& name, const std::string& value) {
    log << "Set(" << name << ", \"" << value << "\") ";
    const CString strValue(value.data(), static_cast<int>(value.size()));
    Same(plain.SetProperty(name.c_str(), strValue), probe.SetProperty(name.c_str(), strValue), "SetProperty");
  }
  void SetNumber(const std::string& name, long value) {
    log << "Set(" << name << ", " << value << ") ";
    Same(plain.SetProperty(name.c_str(), value), probe.SetProperty(name.c_str(), value), "SetProperty long");
  }
  void SetNested(const std::string& name, const std::string& line) {
    log << "SetNested(" << name << ", \"" << line << "\") ";
    CParse inner;
    inner.Decode(line.c_str());
    Same(plain.SetProperty(name.c_str(), &inner), probe.SetProperty(name.c_str(), &inner), "SetProperty nested");
  }
  // Reads a nested message into the object itself.
  void ReadIntoSelf(const std::string& name) {
    log << "ReadIntoSelf(" << name << ") ";
    Same(plain.GetProperty(name.c_str(), plain), probe.GetProperty(name.c_str(), probe), "GetProperty self");
  }
  void Empty() {
    log << "Initialize() ";
    plain.Initialize();
    probe.Initialize();
  }

  // Every answer of the two, for the names the derived one holds and for
  // a few it does not.
  void Compare(const std::vector<std::string>& absent) {
    Same(plain.Encode(), probe.Encode(), "Encode");
    Same(plain.GetOperator(), probe.GetOperator(), "GetOperator");
    std::vector<std::string> names = absent;
    for (const auto& [name, value] : probe.List()) {
      names.push_back(name);
    }
    for (const std::string& name : names) {
      CString a("unset");
      CString b("unset");
      Same(plain.GetProperty(name.c_str(), a), probe.GetProperty(name.c_str(), b), "GetProperty string");
      Same(a, b, "string value of " + name);
      long m = -7;
      long n = -7;
      Same(plain.GetProperty(name.c_str(), m), probe.GetProperty(name.c_str(), n), "GetProperty long");
      Same(m, n, "number value of " + name);
      CParse x;
      CParse y;
      Same(plain.GetProperty(name.c_str(), x), probe.GetProperty(name.c_str(), y), "GetProperty nested");
      Same(x.Encode(), y.Encode(), "nested value of " + name);
    }
  }

  bool Failed() const { return m_bFailed; }

 private:
  template <typename T>
  void Same(const T& a, const T& b, const std::string& what) {
    if (!(a == b) && !m_bFailed) {
      m_bFailed = true;
      ADD_FAILURE() << what << " differs after " << log.str();
    }
  }

  CParse plain;
  ParseProbe probe;
  bool m_bFailed = false;
};

const std::vector<std::string> kAbsent = {"zz", "", "a b", "`s"};

// Names from a small set, so that many repeat.
std::string RandomName(std::mt19937& rng) {
  static const std::vector<std::string> names = {"a", "b", "ab", "ba", "name", "name2", "x y", "`q", "k1", "k10",
                                                 "long_property_name_1", "long_property_name_2", "\"", "<", ">"};
  return names[rng() % names.size()];
}

// Runs round(pair, rng, i) on a fresh pair for each of `rounds` rounds, or
// until five have failed; the number that failed.
template <typename Round>
int FailedRounds(int rounds, std::uint32_t seed, Round round) {
  std::mt19937 rng(seed);
  int failures = 0;
  for (int i = 0; i < rounds && failures < 5; ++i) {
    Pair pair;
    round(pair, rng, i);
    failures += pair.Failed() ? 1 : 0;
  }
  return failures;
}

TEST(ParsePlainVsDerived, DecodedLinesAnswerAlike) {
  EXPECT_EQ(FailedRounds(20000, 11, [](Pair& pair, std::mt19937& rng, int i) {
    pair.Decode(i % 2 == 0 ? Random(rng, "<> \"ab  ~q1-\n", 90) : "<op" + Random(rng, " ab12\" ~q<>", 120) + ">");
    pair.Compare(kAbsent);
    // A change after decoding: the text form becomes nodes, or grows.
    pair.SetString(RandomName(rng), Random(rng, "ab \"<>`", 8));
    pair.Compare(kAbsent);
  }), 0);
}

TEST(ParsePlainVsDerived, SetPropertiesAnswerAlikeAcrossEverySize) {
  EXPECT_EQ(FailedRounds(3000, 12, [](Pair& pair, std::mt19937& rng, int) {
    // Up to 40 properties and values up to 200 bytes: past the count and
    // the bytes the text form holds.
    const int count = static_cast<int>(rng() % 41);
    for (int k = 0; k < count; ++k) {
      std::string name = rng() % 3 == 0 ? RandomName(rng) : "p" + std::to_string(rng() % 60);
      switch (rng() % 4) {
        case 0:
          pair.SetNumber(name, static_cast<long>(rng()) - 2000000000L);
          break;
        case 1:
          pair.SetNested(name, "<in s " + Random(rng, "ab\"", 4) + " m \"~q<x y 1>~q\">");
          break;
        default: {
          std::string value = Random(rng, "ab \"<>`\n~", rng() % 5 == 0 ? 200 : 12);
          if (rng() % 10 == 0) {
            value.push_back('\0');  // written up to the zero byte, as a C string would be
            value += "tail";
          }
          pair.SetString(name, value);
        }
      }
    }
    pair.Compare(kAbsent);
    // Read back in, and emptied and refilled: the room taken is reused.
    pair.Decode("<again a 1 b \"x\">");
    pair.Compare(kAbsent);
    pair.Empty();
    pair.SetNumber("n", 5);
    pair.Compare(kAbsent);
  }), 0);
}

// A setter writes its value straight into the text when the value's longest
// escape fits there, and measures it first when only the value itself does:
// a nearly full text takes a value of the second kind, and a number, as
// nodes would.
TEST(ParsePlainVsDerived, ValuesThatFitTheTextOnlyAtTheirOwnSizeAnswerAlike) {
  for (const std::size_t last : {std::size_t{14}, std::size_t{20}, std::size_t{29}, std::size_t{30}}) {
    Pair pair;
    for (int k = 0; k < 15; ++k) {
      pair.SetString("p" + std::to_string(k), std::string(60, 'a'));  // 990 bytes of text in all
    }
    pair.SetString("q", std::string(last, 'b'));
    pair.SetNumber("n", -1234567890123456789L);
    pair.Compare(kAbsent);
    EXPECT_FALSE(pair.Failed()) << "value of " << last << " bytes";
  }
}

TEST(ParsePlainVsDerived, NestedMessagesReadIntoThemselvesAlike) {
  EXPECT_EQ(FailedRounds(3000, 13, [](Pair& pair, std::mt19937& rng, int i) {
    pair.SetNested("m", "<in a 1 m \"~q<deep b 2>~q\" s \"" + Random(rng, "ab ", 5) + "\">");
    pair.SetNumber("n", static_cast<long>(i));
    pair.ReadIntoSelf("m");
    pair.Compare(kAbsent);
    pair.ReadIntoSelf("m");  // the nested one's own nested message
    pair.Compare(kAbsent);
    pair.ReadIntoSelf("absent");
    pair.Compare(kAbsent);
  }), 0);
}

}  // namespace
}  // namespace wirekit::test
