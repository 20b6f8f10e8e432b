// The one-pass escapes, the linear Decode and the one-pass TranslateParse
// against literal step-by-step versions built from whole-string string
// operations, over every short text of a small alphabet and over random
// lines. A mismatch prints the text.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "ParseProbe.h"

namespace wirekit::test {
namespace {

// The ordered whole-string replacements.
CString LiteralConvert(CString s, bool bDecode) {
  if (!bDecode) {
    // The backquote must go first, because every later step inserts backquotes of its own. Run
    // last, it would turn the "`s" made from a space into "`ts".
    s.Replace("`", "`t");
    s.Replace("\n", "`n");
    s.Replace("\r", "`c");
    s.Replace(" ", "`s");
    s.Replace("\"", "`q");
    s.Replace(">", "`r");
    s.Replace("<", "`l");
  } else {
    s.Replace("`n", "\n");
    s.Replace("`c", "\r");
    s.Replace("`s", " ");
    s.Replace("`q", "\"");
    s.Replace("`r", ">");
    s.Replace("`l", "<");
    // This must come last: the text "`tn" stands for a backquote and an n. Were "`t" replaced
    // first, the resulting "`n" would then be taken for a newline.
    s.Replace("`t", "`");
  }
  return s;
}

struct Decoded {
  std::string op;
  Properties props;
  bool operator==(const Decoded&) const = default;
};

// The decode walk step by step on positions of a string copy; a search that
// finds nothing ends the walk, dropping the property it belonged to, except
// where the value's own first byte is the end sign: the value is then empty
// and the last one.
Decoded LiteralDecode(const char* text) {
  const CString t(text);
  Decoded d{"not_yet", {}};
  // The first property of a name wins: a later one is dropped, and the walk still goes on behind
  // it.
  auto add = [&d](const CString& name, const CString& value) {
    if (name.IsEmpty()) {
      return;
    }
    for (const auto& kv : d.props) {
      if (kv.first == name.Str()) {
        return;
      }
    }
    d.props.emplace_back(name.Str(), value.Str());
  };
  const int b = t.Find("<");
  if (b < 0) {
    return d;
  }
  // The space is looked for before the end sign, so a ">" ahead of the first space belongs to the
  // operator: "<op> a 1>" gives the operator "op>".
  const int c = t.Find(" ", b);
  if (c < 0) {
    const int e = t.Find(">", b);
    d.op = t.Mid(b + 1, e - b - 1).Str();
    return d;
  }
  d.op = t.Mid(b + 1, c - b - 1).Str();
  int p = c;
  for (;;) {
    const int s = p + 1;
    // Starting at p + 2 skips the name's first byte, so that byte may itself be a space: in "<op
    // a 1>", with two spaces, the name is " a".
    const int e = t.Find(" ", p + 2);
    if (e < 0) {
      return d;
    }
    const CString name = t.Mid(s, e - s);
    const int v = e + 1;
    int end = 0;
    bool last = false;
    // A quoted value runs to the next quote, spaces included, and keeps both quotes. In "<op n "a
    // b">" v is 6, q is 10 and end is 11, where the ">" makes it the last property.
    if (t.GetAt(v) == '"') {
      const int q = t.Find("\"", e + 2);
      if (q < 0) {
        return d;
      }
      end = q + 1;
      last = t.GetAt(q + 1) == '>';
    } else {
      // A space ends the value ahead of any ">", so "<op a 1> b 2>" gives a the value "1>". Only
      // when no space is left does the end sign count, and the property is then the last.
      end = t.Find(" ", e + 2);
      if (end < 0) {
        end = t.Find(">", e + 2);
        // Both searches began one byte behind v and so missed an end sign at v itself. In "<op a
        // >" v is 6, end becomes 6 and the value is empty.
        if (end < 0 && t.GetAt(v) == '>') {
          end = v;
        }
        if (end < 0) {
          return d;
        }
        last = true;
      }
    }
    add(name, t.Mid(v, end - v));
    if (last) {
      return d;
    }
    // The byte at end is taken as the separator whatever it is; after a closing quote it need not
    // be a space. Since end lies beyond the old p, the walk always advances.
    p = end;
  }
}

// The marker walk in place: delete the "~", turn the "q" into a quote.
void LiteralTranslate(CString& s) {
  // Nesting depth of messages inside the marked one. Only the markers at the outermost level
  // become quotes; deeper pairs stay "~q" for the decode of the nested message.
  int d = 0;
  int p = s.Find("<");
  // Text without a "<", or with one as its very first byte, is left as it is.
  if (p <= 0) {
    return;
  }
  auto restore = [&s](int at) {
    // Deleting one byte shifts the rest left, so the byte behind the marker is now at + 1. That is
    // why the opening check looks at p + 1, while the inner loop, on markers not yet restored,
    // looks at p + 2.
    s.Delete(at, 1);
    s.SetAt(at, '"');
  };
  for (;;) {
    p = s.Find("~q", p + 1);
    if (p < 0) {
      return;
    }
    restore(p);
    if (s.GetAt(p + 1) == '<') {
      d = d + 1;
      p = s.Find("~q", p + 1);
      if (p < 0) {
        return;
      }
      // In "~q<a m ~q<b>~q>~q" the first marker sets d to 1, the second raises it to 2, the third
      // follows a ">" and lowers it to 1, and the fourth brings it to 0 and is restored. The
      // middle two stay. If the closing marker is missing, the opening one remains restored.
      for (;;) {
        if (s.GetAt(p + 2) == '<') {
          d = d + 1;
        }
        if (s.GetAt(p - 1) == '>') {
          d = d - 1;
        }
        if (d == 0) {
          restore(p);
          break;
        }
        p = s.Find("~q", p + 1);
        if (p < 0) {
          return;
        }
      }
    }
    if (p <= 0) {
      return;
    }
  }
}

Decoded Decode(const std::string& text) {
  ParseProbe parse;
  parse.Decode(text.c_str());
  return {Op(parse), parse.List()};
}

// Calls fn with every text of up to maxLength bytes from alphabet.
void ForEachText(const std::string& alphabet, std::size_t maxLength, const std::function<void(const std::string&)>& fn) {
  std::string text;
  // Depth first on one shared buffer: each level pushes a byte, recurses and pops it, so fn must
  // not keep a reference to the text. Six letters up to length 7 make 335,923 texts, the empty one
  // included.
  std::function<void()> extend = [&] {
    fn(text);
    if (text.size() == maxLength) {
      return;
    }
    for (const char ch : alphabet) {
      text.push_back(ch);
      extend();
      text.pop_back();
    }
  };
  extend();
}

std::string RandomText(std::mt19937& rng, const std::string& alphabet, std::size_t maxLength) {
  // Both bounds are inclusive, so empty texts occur. The alphabet must not be empty, and a byte
  // listed twice in it is picked twice as often.
  std::uniform_int_distribution<std::size_t> length(0, maxLength);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text(length(rng), ' ');
  for (char& ch : text) {
    ch = alphabet[pick(rng)];
  }
  return text;
}

TEST(ParseDifferential, OnePassUnescapeEqualsOrderedReplacements) {
  ParseProbe parse;
  int mismatches = 0;
  auto check = [&](const std::string& text) {
    // The counter moves only on a mismatch, and only the first nine are printed; the check of the
    // total at the end still fails the test for any number.
    if (parse.ConvertString(text.c_str(), 1) != LiteralConvert(text.c_str(), true) && ++mismatches < 10) {
      ADD_FAILURE() << "unescape differs for \"" << text << "\"";
    }
  };
  // Backquotes next to letters of escapes and to a backquote-producing "`t".
  ForEachText("`tnsqlx", 7, check);
  ForEachText("`tncsqrl\n ", 5, check);
  std::mt19937 rng(4);
  for (int i = 0; i < 20000; ++i) {
    check(RandomText(rng, "``tncsqrlx \"<>\n\r~", 64));
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ParseDifferential, OnePassEscapeEqualsOrderedReplacements) {
  ParseProbe parse;
  int mismatches = 0;
  auto check = [&](const std::string& text) {
    const CString escaped = parse.ConvertString(text.c_str(), 0);
    if (escaped != LiteralConvert(text.c_str(), false) && ++mismatches < 10) {
      ADD_FAILURE() << "escape differs for \"" << text << "\"";
    }
    // Escaping must also be reversible. This check shares the counter with the one above, so one
    // text can count twice.
    if (parse.ConvertString(escaped, 1).Str() != text && ++mismatches < 10) {
      ADD_FAILURE() << "escape does not unescape back for \"" << text << "\"";
    }
  };
  ForEachText("`\n\r \"<>tq", 4, check);
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    check(RandomText(rng, "`\n\r \"<>tncsqrlx~\x01\xff", 64));
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ParseDifferential, DecodeEqualsTheLiteralWalk) {
  int mismatches = 0;
  auto check = [&](const std::string& text) {
    if (!(Decode(text) == LiteralDecode(text.c_str())) && ++mismatches < 10) {
      ADD_FAILURE() << "decode differs for \"" << text << "\"";
    }
  };
  ForEachText("<> \"ab", 7, check);
  std::mt19937 rng(6);
  for (int i = 0; i < 20000; ++i) {
    check(RandomText(rng, "<> \"abab  ~q\n", 80));
  }
  // Setter-built lines with a few bytes changed.
  for (int i = 0; i < 5000; ++i) {
    CParse inner;
    inner.SetOperator("in");
    inner.SetProperty("s", RandomText(rng, "ab \"<>`", 6).c_str());
    CParse outer;
    outer.SetOperator("out");
    outer.SetProperty("a", RandomText(rng, "ab \"<>`", 6).c_str());
    // Cast before subtracting, since the generator's result is unsigned and would wrap; the range
    // is -1000 to 999.
    outer.SetProperty("n", static_cast<long>(rng() % 2000) - 1000);
    outer.SetProperty("m", &inner);
    std::string line = outer.Encode().Str();
    for (int edits = static_cast<int>(rng() % 4); edits > 0; --edits) {
      // The position may equal the line's size, which suits an insertion at the end but not an
      // erase; in that case the edit always inserts.
      const std::size_t at = rng() % (line.size() + 1);
      const char ch = "<> \"a~"[rng() % 6];
      if (rng() % 2 == 0 && at < line.size()) {
        line.erase(at, 1);
      } else {
        line.insert(at, 1, ch);
      }
    }
    check(line);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ParseDifferential, OnePassTranslateEqualsTheInPlaceWalk) {
  ParseProbe parse;
  int mismatches = 0;
  auto check = [&](const std::string& text) {
    // Both versions change their argument in place, so each gets its own copy of the text.
    CString fast(text.c_str());
    parse.TranslateParse(fast);
    CString literal(text.c_str());
    LiteralTranslate(literal);
    if (fast != literal && ++mismatches < 10) {
      ADD_FAILURE() << "translate differs for \"" << text << "\": " << fast.Str() << " vs " << literal.Str();
    }
  };
  ForEachText("~q<>x", 8, check);
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    check(RandomText(rng, "~q~q<>x\" ", 80));
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace wirekit::test
