// CString's edge behaviour that the property messages lean on: positions
// past the end, clipping, non-rescanning replacement and the formats.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wirekit/platform/kernel/String.h"

namespace wirekit {
namespace {

// Checks CString through a table of small closures that turn their outcome, whether text, an index
// or a count, into a std::string, so that one loop can compare them all. Num renders the numbers,
// and Edited runs a call that changes the string in place and hands back what is left. A case
// builds its own strings, so the cases share no state and their order does not matter.
struct StringCase {
  const char* what;
  // Nothing runs while the table is built; the loop calls it under the case's trace, so a failure
  // inside is reported with its label.
  std::function<std::string()> run;
  std::string expected;
};

// A char or bool argument is promoted to int first: GetAt's terminator reads as "0" rather than as
// a zero byte, and a true comparison as "1".
std::string Num(int n) { return std::to_string(n); }

// The edit must take its CString by reference, or its change would be lost with the copy. Whatever
// it returns is dropped, which is why the replacement count has a case that calls Replace
// directly.
template <typename Edit>
std::string Edited(const char* text, Edit edit) {
  CString s(text);
  edit(s);
  return s.Str();
}

TEST(CString, EdgeBehaviour) {
  // Replacement goes on after the text it has just written: "`tt`s" with "`t" to "`" turns the
  // first two bytes into "`" and keeps "t`s", so the "`t" this forms at the front stays. The
  // smallest 64-bit value is written as a subtraction because 9223372036854775808 alone does not
  // fit a signed 64-bit long.
  const StringCase cases[] = {
      {"Find at or after start", [] { return Num(CString("a b c").Find(" ", 2)); }, "3"},
      {"Find at the length", [] { return Num(CString("abc").Find("c", 3)); }, "-1"},
      {"Find past the end", [] { return Num(CString("abc").Find("a", 4)); }, "-1"},
      {"Find far past the end", [] { return Num(CString("abc").Find(" ", 1000)); }, "-1"},
      {"Find char past the end", [] { return Num(CString("abc").Find('c', 3)); }, "-1"},
      {"Find absent", [] { return Num(CString("abc").Find("~q")); }, "-1"},
      {"Find two bytes at the last one", [] { return Num(CString("ab~").Find("~q")); }, "-1"},
      {"Mid inside", [] { return CString("abcdef").Mid(1, 3).Str(); }, "bcd"},
      {"Mid count past the end stops there", [] { return CString("abcdef").Mid(4, 10).Str(); }, "ef"},
      {"Mid negative first counts as 0", [] { return CString("abcdef").Mid(-2, 3).Str(); }, "abc"},
      {"Mid negative count is empty", [] { return CString("abcdef").Mid(2, -1).Str(); }, ""},
      {"Mid first at the end is empty", [] { return CString("abc").Mid(3, 2).Str(); }, ""},
      {"Mid first past the end is empty", [] { return CString("abc").Mid(7, 2).Str(); }, ""},
      {"Replace every occurrence", [] { return Edited("a a a", [](CString& s) { s.Replace(" ", "`s"); }); },
       "a`sa`sa"},
      {"Replace does not rescan replaced text",
       [] { return Edited("``s", [](CString& s) { s.Replace("`", "`t"); }); }, "`t`ts"},
      {"Replace occurrences do not overlap", [] { return Edited("aaa", [](CString& s) { s.Replace("aa", "b"); }); },
       "ba"},
      {"Replace left to right", [] { return Edited("`tt`s", [](CString& s) { s.Replace("`t", "`"); }); }, "`t`s"},
      {"Replace growing text", [] { return Edited("aa", [](CString& s) { s.Replace("a", "aa"); }); }, "aaaa"},
      {"Replace count", [] { CString s("x~qy~q"); return Num(s.Replace("~q", "\"")); }, "2"},
      {"GetAt inside", [] { return std::string(1, CString("abc").GetAt(2)); }, "c"},
      {"GetAt at the length is the terminator", [] { return Num(CString("abc").GetAt(3)); }, "0"},
      {"GetAt of an empty string", [] { return Num(CString().GetAt(0)); }, "0"},
      {"Format %d", [] { CString s; s.Format("%d", -15); return s.Str(); }, "-15"},
      {"Format %d of 0", [] { CString s; s.Format("%d", 0); return s.Str(); }, "0"},
      {"Format %ld keeps 64 bits", [] { CString s; s.Format("%ld", -9223372036854775807L - 1); return s.Str(); },
       "-9223372036854775808"},
      {"Format name and value", [] { CString s; s.Format(" %s %s", "age", "30"); return s.Str(); }, " age 30"},
      {"Format empty strings", [] { CString s("old"); s.Format(" %s %s", "", ""); return s.Str(); }, "  "},
      {"TrimRight every trailing byte", [] { return Edited("x\n\n", [](CString& s) { s.TrimRight('\n'); }); }, "x"},
      {"TrimRight only trailing", [] { return Edited("\nx\n", [](CString& s) { s.TrimRight('\n'); }); }, "\nx"},
      {"TrimRight to empty", [] { return Edited("\n\n", [](CString& s) { s.TrimRight('\n'); }); }, ""},
      {"TrimRight nothing to trim", [] { return Edited("x>", [](CString& s) { s.TrimRight('\n'); }); }, "x>"},
      {"Delete one byte", [] { return Edited("a~qb", [](CString& s) { s.Delete(1, 1); }); }, "aqb"},
      {"Delete count clipped at the end", [] { return Edited("abcd", [](CString& s) { s.Delete(2, 10); }); }, "ab"},
      {"Delete past the end does nothing", [] { return Edited("ab", [](CString& s) { s.Delete(5, 1); }); }, "ab"},
      {"Compare equal", [] { return Num(CString("login").Compare("login")); }, "0"},
      {"Compare is case-sensitive", [] { return Num(CString("Id").Compare("id") != 0); }, "1"},
      {"Compare prefix differs", [] { return Num(CString("ab").Compare("abc") != 0); }, "1"},
      {"Compare empty", [] { return Num(CString().Compare("")); }, "0"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
    EXPECT_EQ(c.run(), c.expected);
  }
}

}  // namespace
}  // namespace wirekit
