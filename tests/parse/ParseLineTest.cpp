// The message line: Encode, Decode and the backquote escapes, including the
// texts the encoder never writes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ParseProbe.h"

namespace wirekit::test {
namespace {

// One text and what an object holds after decoding it. The expected list is compared in order and
// in stored form, so quoted values keep their quotes and escapes stay as written.
struct DecodeCase {
  const char* what;
  // A std::string, because one case holds a zero byte and gives its length of 14 explicitly; built
  // from a plain literal it would stop at that byte. The helper passes c_str(), so Decode gets no
  // length and ends at the zero.
  std::string text;
  // In the malformed cases "not_yet" means that no less-than sign was found, and an empty operator
  // that the sign was found but the operator had no end.
  const char* op;
  Properties expected;
};

// Decode returns 1 for malformed text too, so the operator and the list carry the result. A failed
// ASSERT leaves this helper but not the caller's loop, so later cases still run.
void ExpectDecodes(const DecodeCase& c) {
  SCOPED_TRACE(c.what);
  ParseProbe parse;
  ASSERT_EQ(parse.AddProperty("stale", "1"), 1);  // decoding discards it
  EXPECT_EQ(parse.Decode(c.text.c_str()), 1);
  EXPECT_EQ(Op(parse), c.op);
  EXPECT_EQ(parse.List(), c.expected);
  EXPECT_TRUE(parse.RingIsConsistent());
}

TEST(ParseDecode, WellFormedLines) {
  // A bare value runs to the next space; the greater-than sign ends it when no space follows. In
  // "<op a 1>tail" a is 1, but in the joined case the next space comes after "<second", so a takes
  // in the end of its own message. The operator behaves the same way. A quoted value stops at its
  // next quote, and an end sign right after that quote ends the message.
  const DecodeCase cases[] = {
      {"a new object's line", "<not_yet>\n", "not_yet", {}},
      {"operator only", "<ping>\n", "ping", {}},
      {"login example", "<login user \"kim`slee\" age 30>\n", "login", {{"user", "\"kim`slee\""}, {"age", "30"}}},
      {"bare number last", "<op n 5>", "op", {{"n", "5"}}},
      {"quoted value last", "<op s \"x\">", "op", {{"s", "\"x\""}}},
      {"quoted empty string keeps both quotes", "<op s \"\">\n", "op", {{"s", "\"\""}}},
      {"values are not unescaped", "<op s \"`t`s`q\" n 1>", "op", {{"s", "\"`t`s`q\""}, {"n", "1"}}},
      {"negative number is bare text", "<op n -15>\n", "op", {{"n", "-15"}}},
      {"duplicate keeps the first value", "<op a 1 b 2 a 3>\n", "op", {{"a", "1"}, {"b", "2"}}},
      {"names differing in case are distinct", "<op Id 1 id 2>\n", "op", {{"Id", "1"}, {"id", "2"}}},
      {"leading text is ignored", "noise, then<op a 1>\n", "op", {{"a", "1"}}},
      {"leading text with spaces and quotes", "x \" y\"<op a \"v\">\n", "op", {{"a", "\"v\""}}},
      {"text after a quoted last value is ignored", "<op a \"x\"> tail b 2>\n", "op", {{"a", "\"x\""}}},
      {"text without spaces after a bare last value is ignored", "<op a 1>tail\n", "op", {{"a", "1"}}},
      {"joined: a bare last value runs into the next message", "<first a 1>\n<second b 2>\n", "first",
       {{"a", "1>\n<second"}, {"b", "2"}}},
      {"joined: a quoted last value ends the first message", "<first a \"x\">\n<second b 2>\n", "first",
       {{"a", "\"x\""}}},
      {"joined: no properties, the operator runs into the next message", "<first>\n<second b 2>\n",
       "first>\n<second", {{"b", "2"}}},
      {"quoted nested message keeps spaces and brackets", "<top y \"<mid b ~qt~q>\">\n", "top",
       {{"y", "\"<mid b ~qt~q>\""}}},
      {"only the first zero byte ends the text", std::string("<op a 1>\0 b 2>", 14), "op", {{"a", "1"}}},
      // The line Encode writes for a last property whose value is empty.
      {"empty last value", "<op x 1 a >\n", "op", {{"x", "1"}, {"a", ""}}},
      {"empty last value, nothing after the end", "<op x 1 a >", "op", {{"x", "1"}, {"a", ""}}},
      {"empty only value, text without spaces after the end", "<op a >tail", "op", {{"a", ""}}},
  };
  for (const DecodeCase& c : cases) {
    ExpectDecodes(c);
  }
}

// Texts the encoder never writes: every one ends, keeps what was read before
// the fault and drops the broken property.
TEST(ParseDecode, MalformedTextKeepsWhatWasReadBeforeTheFault) {
  // The delimiter search starts at the second byte of a name or bare value: "<op  a 1>" gives the
  // name " a", and "<op a >x>" gives ">x" because a later end sign exists. Without a later one, as
  // in "<op a >tail" above, the value is empty. After a closing quote, one byte other than the end
  // sign is skipped as the separator, so "x"y b c> loses the y and the next name is " b".
  const DecodeCase cases[] = {
      {"empty text", "", "not_yet", {}},
      {"no less-than sign at all", "op a 1 b 2>\n", "not_yet", {}},
      {"only a less-than sign", "<", "", {}},
      {"operator with neither space nor end", "<ping", "", {}},
      {"less-than sign at the very end", "text<", "", {}},
      {"operator then a space, then nothing", "<op ", "op", {}},
      {"name at the end of the text", "<op a", "op", {}},
      {"name followed directly by the end", "<op a>\n", "op", {}},
      {"second name followed directly by the end", "<op a 1 b>\n", "op", {{"a", "1"}}},
      {"name with its space, then nothing", "<op a 1 b ", "op", {{"a", "1"}}},
      {"bare value that the text ends inside", "<op a 1 b 2", "op", {{"a", "1"}}},
      {"quoted value without its closing quote", "<op a 1 b \"x y>\n", "op", {{"a", "1"}}},
      {"only an opening quote", "<op a \"", "op", {}},
      {"closing quote at the very end", "<op a \"x\"", "op", {{"a", "\"x\""}}},
      {"closing quote, then text without spaces", "<op a \"x\"tail", "op", {{"a", "\"x\""}}},
      {"a byte between a closing quote and the next name is skipped", "<op a \"x\"y b c>\n", "op",
       {{"a", "\"x\""}, {" b", "c"}}},
      {"two spaces before a name keep one in the name", "<op  a 1>\n", "op", {{" a", "1"}}},
      {"two spaces before a value keep one in the value", "<op a  1>\n", "op", {{"a", " 1"}}},
      {"bare value starting with the end sign", "<op a >x>\n", "op", {{"a", ">x"}}},
      {"bare value holding the end sign before a space", "<op a 1>2 b>\n", "op", {{"a", "1>2"}}},
      {"nested quotes left raw end the value early", "<top y \"<mid b \"t\">\">\n", "top",
       {{"y", "\"<mid b \""}}},
  };
  for (const DecodeCase& c : cases) {
    ExpectDecodes(c);
  }
}

// A derived class may decode text that its own message holds: what the
// decoding discards stays alive until it is done.
TEST(ParseDecode, TextHeldByTheObjectItself) {
  // Derives from the probe to reach the members and hand Decode a pointer into text the object
  // owns. Decode replaces the operator and drops the properties, so freeing either before the scan
  // is over would leave it reading dead memory.
  struct SelfDecoding : ParseProbe {
    void DecodeOperator() { Decode(m_strOperator); }
    // The head node holds no property, so the first one is its m_pNext; a property must have been
    // added before this is called.
    void DecodeFirstValue() { Decode(m_pHead->m_pNext->m_strValue); }
  };
  SelfDecoding parse;
  parse.SetOperator("<op a 1>");
  parse.DecodeOperator();
  EXPECT_EQ(Op(parse), "op");
  EXPECT_EQ(parse.List(), (Properties{{"a", "1"}}));

  // Goes in behind a, so the first value is still "1" and this long one is dropped undecoded.
  // Added again to the emptied list, it becomes the first value and is decoded. Short and long
  // values thus both serve as the source.
  ASSERT_EQ(parse.AddProperty("b", "<inner x \"some longer text that leaves the short buffer\" y 2>"), 1);
  ASSERT_EQ(parse.AddProperty("c", "3"), 1);
  parse.DecodeFirstValue();  // "1": no message
  EXPECT_EQ(Op(parse), "not_yet");
  EXPECT_TRUE(parse.List().empty());
  ASSERT_EQ(parse.AddProperty("b", "<inner x \"some longer text that leaves the short buffer\" y 2>"), 1);
  parse.DecodeFirstValue();
  EXPECT_EQ(Op(parse), "inner");
  EXPECT_EQ(parse.List(), (Properties{{"x", "\"some longer text that leaves the short buffer\""}, {"y", "2"}}));
}

// One message, already encoded; the text it must equal stands at the same index in the separate
// expected array.
struct EncodeCase {
  const char* what;
  std::string line;
};

// Builds the messages through the public setters, as applications do.
TEST(ParseEncode, LinesOfSetterBuiltMessages) {
  // Each builder lambda has a type of its own, hence the auto parameter. The line is returned by
  // value and outlives the local message. Setter results are not looked at, so a refused setter
  // shows as a property absent from the line.
  auto line = [](auto build) {
    CParse parse;
    build(parse);
    return parse.Encode().Str();
  };
  const EncodeCase cases[] = {
      {"a new object", line([](CParse&) {})},
      {"login example", line([](CParse& p) {
         p.SetOperator("login");
         p.SetProperty("user", "kim lee");
         p.SetProperty("age", 30L);
       })},
      {"every special character", line([](CParse& p) {
         p.SetOperator("op");
         p.SetProperty("s", "`\n\r \"><");
       })},
      {"empty string", line([](CParse& p) {
         p.SetOperator("op");
         p.SetProperty("s", "");
       })},
      {"numbers use every bit of long", line([](CParse& p) {
         p.SetOperator("op");
         p.SetProperty("neg", -15L);
         // The expected digits are those of a 64-bit long, so this row needs a platform where long
         // has that size.
         p.SetProperty("max", LONG_MAX);
         p.SetProperty("min", LONG_MIN);
         p.SetProperty("zero", 0L);
       })},
      {"names are escaped, operator is not", line([](CParse& p) {
         // The operator is written as it stands, so this line does not decode to the same message:
         // the operator would end at its first space and read back as "a".
         p.SetOperator("a <b>");
         p.SetProperty("x y", "1");
         p.SetProperty("q\"`", 2L);
       })},
      {"nested message", line([](CParse& p) {
         CParse deep;
         deep.SetOperator("deep");
         deep.SetProperty("a", "s");
         p.SetOperator("mid");
         // deep goes out of scope before Encode runs, so its text must be in the property by now.
         // It is stored without its final newline and with its quotes as ~q, which keeps them from
         // closing the outer quoted value.
         p.SetProperty("x", &deep);
       })},
  };
  const std::string expected[] = {
      "<not_yet>\n",
      "<login user \"kim`slee\" age 30>\n",
      "<op s \"`t`n`c`s`q`r`l\">\n",
      "<op s \"\">\n",
      "<op neg -15 max 9223372036854775807 min -9223372036854775808 zero 0>\n",
      "<a <b> x`sy \"1\" q`q`t 2>\n",
      "<mid x \"<deep a ~qs~q>\">\n",
  };
  // The two arrays are paired by index alone, so a case added to one of them must be added to the
  // other at the same place.
  static_assert(std::size(cases) == std::size(expected));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].line, expected[i]);
  }
}

TEST(ParseEncode, EncodeDoesNotChangeTheObject) {
  ParseProbe parse;
  parse.SetOperator("op");
  parse.SetProperty("a", "x");
  const CString first = parse.Encode();
  // The second call catches an Encode that alters the stored text, and the list check catches a
  // change that both lines would share.
  EXPECT_EQ(parse.Encode(), first);
  EXPECT_EQ(parse.List(), (Properties{{"a", "\"x\""}}));
}

// Strings that exercise every escape and every backquote-letter pair, as
// names and as values: Decode of Encode gives the same operator, names and
// value texts in the same order, and the getters give back the strings.
TEST(ParseRoundTrip, SetterBuiltMessagesSurviveEncodeAndDecode) {
  std::vector<std::string> texts = {"",    "plain", "kim lee", "`\n\r \"><", "<tag attr=\"v\">", "``",  "`",
                                    "~q",  "~",     "end`",    " lead",      "trail ",           "\t\x01\x7f\xff",
                                    "-15", "30"};
  // Covers the seven escape letters, two letters without an escape and the backquote itself. The
  // text "`t" must be written as "`tt": left as it is, it would read back as a lone backquote.
  for (const char letter : std::string("tncsqrlxa`")) {
    texts.push_back(std::string("`") + letter);
    texts.push_back(std::string("x`") + letter + "y");
    texts.push_back(std::string("``") + letter);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ParseProbe sent;
    sent.SetOperator("op");
    // An empty name is refused, so the empty text gets a substitute name. A text equal to "n" or
    // "v" would clash with the names set next and fail the test.
    ASSERT_EQ(sent.SetProperty(text.empty() ? "empty" : text.c_str(), text.c_str()), 1);
    ASSERT_EQ(sent.SetProperty("n", -42L), 1);
    ASSERT_EQ(sent.SetProperty("v", text.c_str()), 1);
    const CString line = sent.Encode();
    // One line, one message: no raw newline but the last, one "<", one ">".
    EXPECT_EQ(line.Str().find('\n'), line.Str().size() - 1);
    EXPECT_EQ(line.Str().find('<', 1), std::string::npos);
    // The end sign stands just before the newline. This holds for "<tag attr="v">" too, because
    // its brackets are written as `l and `r.
    EXPECT_EQ(line.Str().find('>'), line.Str().size() - 2);

    ParseProbe got;
    got.Decode(line);
    EXPECT_EQ(Op(got), "op");
    // Both lists hold stored forms, so Decode must keep the escapes; the getters below undo them.
    EXPECT_EQ(got.List(), sent.List());
    CString value;
    ASSERT_EQ(got.GetProperty("v", value), 1);
    EXPECT_EQ(value.Str(), text);
    // Names are stored escaped, "kim lee" as "kim`slee", so the lookup uses the escaped form.
    const CString storedName = text.empty() ? CString("empty") : got.ConvertString(text.c_str(), 0);
    ASSERT_EQ(got.GetProperty(storedName, value), 1);
    EXPECT_EQ(value.Str(), text);
    long number = 0;
    ASSERT_EQ(got.GetProperty("n", number), 1);
    EXPECT_EQ(number, -42);
  }
}

TEST(ParseEscape, EverySpecialCharacterHasItsEscape) {
  const std::pair<char, const char*> escapes[] = {{'`', "`t"}, {'\n', "`n"}, {'\r', "`c"}, {' ', "`s"},
                                                  {'"', "`q"}, {'>', "`r"},  {'<', "`l"}};
  ParseProbe parse;
  for (const auto& [raw, escaped] : escapes) {
    SCOPED_TRACE(escaped);
    const CString one(raw);
    // The second argument picks the direction: 0 escapes, 1 restores.
    EXPECT_EQ(parse.ConvertString(one, 0), escaped);
    EXPECT_EQ(parse.ConvertString(escaped, 1), one);
    // Repeated characters must all be replaced while the text grows: for the space, "a b " becomes
    // "a`sb`s".
    EXPECT_EQ(parse.ConvertString("a" + one + "b" + one, 0), CString("a") + escaped + "b" + escaped);
  }
  // Bytes outside the seven pass through both ways.
  EXPECT_EQ(parse.ConvertString("a~\t\x01\xff", 0), "a~\t\x01\xff");
  // A backquote before a letter without an escape, or at the end of the text, is kept as it is.
  EXPECT_EQ(parse.ConvertString("`x`", 1), "`x`");
}

TEST(ParseTyped, NumbersAndStringsReadBackByTheirRules) {
  ParseProbe parse;
  ASSERT_EQ(parse.SetProperty("neg", -15L), 1);
  // AddProperty stores the text as given, while SetProperty puts quotes around strings. That gives
  // the string getter values without quotes, down to one and zero characters.
  ASSERT_EQ(parse.AddProperty("spaced", "  42x"), 1);
  ASSERT_EQ(parse.AddProperty("huge", "99999999999999999999"), 1);
  ASSERT_EQ(parse.SetProperty("word", "abc"), 1);
  ASSERT_EQ(parse.AddProperty("one", "x"), 1);
  ASSERT_EQ(parse.AddProperty("none", ""), 1);

  // The string getter drops the first and last stored characters without asking whether they are
  // quotes: "  42x" becomes " 42", and 20 nines become 18. The number getter skips leading blanks,
  // stops at the first character that is no digit and clamps to LONG_MAX.
  struct {
    const char* name;
    long number;
    const char* string;
  } const rows[] = {
      {"neg", -15, "1"},  // a number read as a string loses its first and last characters
      {"spaced", 42, " 42"},
      {"huge", LONG_MAX, "999999999999999999"},
      {"word", 0, "abc"},  // a quoted string reads as 0
      {"one", 0, ""},
      {"none", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at a value no row expects, so a getter that returns 1 without storing a number fails
    // even where 0 is expected.
    long number = 7;
    ASSERT_EQ(parse.GetProperty(row.name, number), 1);
    EXPECT_EQ(number, row.number);
    CString string;
    ASSERT_EQ(parse.GetProperty(row.name, string), 1);
    EXPECT_EQ(string, row.string);
  }
}

TEST(ParseTyped, AbsentNamesAndRefusedSettersLeaveEverythingUntouched) {
  ParseProbe parse;
  ASSERT_EQ(parse.SetProperty("a", "first"), 1);
  // A taken name is refused whatever the type of the new value, and the first value stays.
  EXPECT_EQ(parse.SetProperty("a", "second"), 0);
  EXPECT_EQ(parse.SetProperty("a", 5L), 0);
  EXPECT_EQ(parse.SetProperty("a", &parse), 0);
  EXPECT_EQ(parse.SetProperty("", "x"), 0);
  EXPECT_EQ(parse.SetProperty("", 1L), 0);
  // The name b is free, so the refusal comes from the null pointer. The cast picks the overload
  // for nested messages.
  EXPECT_EQ(parse.SetProperty("b", static_cast<const CParse*>(nullptr)), 0);
  EXPECT_EQ(parse.List(), (Properties{{"a", "\"first\""}}));

  CString string("untouched");
  long number = 99;
  CParse nested;
  nested.SetOperator("kept");
  nested.SetProperty("k", 1L);
  // Lookup heeds case, so "A" is absent although "a" exists. A getter that returns 0 must leave
  // its output alone, so a nested target may not be cleared before the name is found.
  EXPECT_EQ(parse.GetProperty("A", string), 0);
  EXPECT_EQ(parse.GetProperty("A", number), 0);
  EXPECT_EQ(parse.GetProperty("A", nested), 0);
  EXPECT_EQ(string, "untouched");
  EXPECT_EQ(number, 99);
  EXPECT_EQ(Op(nested), "kept");
  // Overwrites number, so it has to follow the check for 99.
  EXPECT_EQ(nested.GetProperty("k", number), 1);
}

// A long line of short properties, duplicates among them and a broken tail:
// every property before the tail is kept once, in order.
TEST(ParseDecode, LongLineOfShortPropertiesKeepsEveryFirstValue) {
  std::string line = "<bulk";
  Properties expected;
  int i = 0;
  // Fills the line to 1 MiB. Names repeat after 50000, and the first value wins: k0 starts with
  // the quoted s0 and returns at i = 50000 with the bare value 50000, which must be dropped.
  while (line.size() < (1u << 20)) {
    const std::string name = "k" + std::to_string(i % 50000);
    const std::string value = i % 3 == 0 ? "\"s" + std::to_string(i) + "\"" : std::to_string(i);
    if (i < 50000) {
      expected.emplace_back(name, value);
    }
    line += " " + name + " " + value;
    ++i;
  }
  // Makes sure that the line was long enough to hold at least one duplicate.
  ASSERT_GT(i, 50000);
  // The leading space ends the last value, which may be bare and would otherwise be lost at the
  // end of the text. The name has no space after it and is dropped.
  line += " broken";
  ParseProbe parse;
  parse.Decode(line.c_str());
  EXPECT_EQ(Op(parse), "bulk");
  EXPECT_EQ(parse.List(), expected);
}

// The number getter reads as atol (strtol in the C locale, base 10) for
// every text, out-of-range values included.
TEST(ParseTyped, NumberGetterReadsAsStrtol) {
  // The texts sit around the limits of a 64-bit long, and zeros in front must not count towards
  // overflow. The 5 after \xff is written as \x35 because a hex escape would swallow a plain
  // digit.
  const char* texts[] = {"0", "-0", "+5", "- 5", "\t\n\v\f\r 7x", "0x10", "", "-", "+", "12 34",
                         "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                         "-9223372036854775809", "99999999999999999999999", "-99999999999999999999999",
                         "\"30\"", "00000000000000000000000000042", "1e5", "\xff\x35", "999999999999999999",
                         "-999999999999999999", "1000000000000000000", "0000000000000000009223372036854775807",
                         "000000000000000000-1", "12345678901234567890"};
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // The fixed seed and the plain remainders give the same texts on each run, so a failing one can
  // be reproduced.
  std::mt19937 rng(8);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    // Lengths run from 0 to 23, enough for both empty texts and numbers beyond the 19 digits of
    // LONG_MAX.
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) {
      // The literal has 15 characters, so the index never reaches its terminating zero; the
      // divisor must change with the literal.
      text += " \t+-0123456789x"[rng() % 15];
    }
    all.push_back(text);
  }
  for (const std::string& text : all) {
    SCOPED_TRACE(text);
    ParseProbe parse;
    ASSERT_EQ(parse.AddProperty("n", text.c_str()), 1);
    long number = 1;
    ASSERT_EQ(parse.GetProperty("n", number), 1);
    EXPECT_EQ(number, std::strtol(text.c_str(), nullptr, 10));
  }
}

// Holds the result of decoding text, then the result of encoding that message and decoding it once
// more. The two differ on purpose.
struct CarryCase {
  const char* what;
  const char* text;
  const char* op;
  Properties decoded;
  const char* opAgain;
  Properties decodedAgain;
};

// Found by fuzzing the round trip: decoded messages whose line cannot carry
// them back, because the writer adds no escape to operators and bare values.
// The fuzz property leaves out exactly these three shapes.
TEST(ParseRoundTrip, ShapesTheLineCannotCarryBack) {
  // In the last row the space after "1>2" makes the end sign part of the value. Encode then writes
  // "<op a 1>2>" with no space behind the value, so the second decoding stops at the first end
  // sign and a becomes 1. The operator ">\x13" shrinks to nothing in the same way.
  const CarryCase cases[] = {
      {"operator with '>' and no property", "<>\x13 ", ">\x13", {}, "", {}},
      {"last bare value holding '>', its successor dropped", "< < /\"> ", "", {{"<", "/\">"}}, "",
       {{"<", "/\""}}},
      {"last bare value from two spaces, holding '>'", "< <  <> ", "", {{"<", " <>"}}, "", {{"<", " <"}}},
      {"last bare value holding '>' before a broken name", "<op a 1>2 b>", "op", {{"a", "1>2"}}, "op",
       {{"a", "1"}}},
  };
  for (const CarryCase& c : cases) {
    SCOPED_TRACE(c.what);
    ParseProbe first;
    first.Decode(c.text);
    EXPECT_EQ(Op(first), c.op);
    EXPECT_EQ(first.List(), c.decoded);
    ParseProbe again;
    // The encoded line is a temporary that lives until this statement ends, long enough for Decode
    // to read it.
    again.Decode(first.Encode());
    EXPECT_EQ(Op(again), c.opAgain);
    EXPECT_EQ(again.List(), c.decodedAgain);
  }
}

}  // namespace
}  // namespace wirekit::test
