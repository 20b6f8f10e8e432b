#include "wirekit/parse/detail/NestedText.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "wirekit/parse/detail/ScratchText.h"
#include "wirekit/parse/detail/TextSize.h"
#include "wirekit/parse/detail/WordMatch.h"

namespace wirekit::detail {

namespace {

// Writes text with each double quote written "~q" at out, which has room
// for 2 * text.size() bytes; returns the end. Eight bytes at a time: the
// whole word is stored even when a quote cuts it, as the room after the
// written bytes is always at least that large.
char* WriteMarked(std::string_view text, char* out) {
  const char* src = text.data();
  const char* const end = src + text.size();
  while (end - src >= 8) {
    const std::uint64_t match = MatchingBytes(LoadWord(src), '"');
    std::memcpy(out, src, 8);
    if (match == 0) {
      out += 8;
      src += 8;
      continue;
    }
    const std::size_t k = FirstMatch(match);
    out += k;
    *out++ = '~';
    *out++ = 'q';
    src += k + 1;
  }
  for (; src != end; ++src) {
    if (*src == '"') {
      *out++ = '~';
      *out++ = 'q';
    } else {
      *out++ = *src;
    }
  }
  return out;
}

// The position of the first "~q" at or after pos in t, or npos.
std::size_t FindMarker(std::string_view t, std::size_t pos) {
  for (std::size_t m = FindByte(t, '~', pos); m != std::string_view::npos; m = FindByte(t, '~', m + 1)) {
    if (m + 1 < t.size() && t[m + 1] == 'q') {
      return m;
    }
  }
  return std::string_view::npos;
}

// The number of double quotes in text.
std::size_t CountQuotes(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    n += static_cast<std::size_t>(std::popcount(MatchingBytes(LoadWord(text.data() + i), '"')));
  }
  for (; i < text.size(); ++i) {
    n += text[i] == '"' ? 1 : 0;
  }
  return n;
}

}  // namespace

char* WriteQuotedNested(std::string_view line, char* out) {
  // Only its quotes would end the outer value early: its spaces and angle
  // brackets stay.
  *out++ = '"';
  out = WriteMarked(line, out);
  *out++ = '"';
  return out;
}

bool QuotedNested(std::string_view line, CString& strValue) {
  if (2 * line.size() + 2 <= kMaxText) {
    // Marked in scratch room and copied once: no count first.
    CScratchText value(2 * line.size() + 2);
    const char* end = WriteQuotedNested(line, value.Data());
    strValue = CString(std::string_view(value.Data(), static_cast<std::size_t>(end - value.Data())));
    return true;
  }
  // Near the longest text: measured first, and made in place when it fits.
  const std::size_t nQuotes = CountQuotes(line);
  const std::size_t size = line.size() + nQuotes + 2;
  if (size > kMaxText) {
    return false;
  }
  if (nQuotes == 0) {
    return FillText(strValue, size, [line](char* out) {
      *out++ = '"';
      out = static_cast<char*>(std::memcpy(out, line.data(), line.size())) + line.size();
      *out++ = '"';
      return out;
    });
  }
  // The marking writes whole words: it needs room for 2 * line.size() bytes.
  CScratchText value(2 * line.size() + 2);
  WriteQuotedNested(line, value.Data());
  return FillText(strValue, size, [&value, size](char* to) {
    return static_cast<char*>(std::memcpy(to, value.Data(), size)) + size;
  });
}

std::size_t RestoreFirstLevel(std::string_view text, char* out) {
  constexpr std::size_t npos = std::string_view::npos;
  // Keeps text[from, to): moves it to out + write. out may be text's own
  // first byte, and then only bytes that have been read are overwritten.
  std::size_t write = 0;
  auto keep = [text, out, &write](std::size_t from, std::size_t to) {
    if (out + write != text.data() + from) {
      std::memmove(out + write, text.data() + from, to - from);
    }
    write += to - from;
  };
  const std::size_t b = FindByte(text, '<', 0);
  if (b == npos || b == 0) {
    keep(0, text.size());
    return write;
  }
  // The markers are visited left to right. At depth 0 a marker is a quote of
  // this level (restored); one followed by "<" opens a deeper message, whose
  // markers count the depth (+1 before "<", -1 after ">") and stay, until
  // the one that brings it back to 0, which closes it and is restored.
  // Replacing "~q" by one quote cannot form a new marker, so the markers of
  // the original text are exactly the ones the in-place walk would find. The
  // result only shrinks, so the writing stays behind every byte still read.
  auto at = [text](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  std::size_t read = 0;
  int depth = 0;
  for (std::size_t m = FindMarker(text, b + 1); m != npos; m = FindMarker(text, m + 2)) {
    bool bRestore = false;
    if (depth == 0) {
      bRestore = true;
      if (at(m + 2) == '<') {
        depth = 1;
      }
    } else {
      if (at(m + 2) == '<') {
        ++depth;
      }
      if (text[m - 1] == '>') {
        --depth;
      }
      bRestore = depth == 0;
    }
    if (bRestore) {
      keep(read, m);
      out[write++] = '"';
      read = m + 2;
    }
  }
  keep(read, text.size());
  return write;
}

}  // namespace wirekit::detail
