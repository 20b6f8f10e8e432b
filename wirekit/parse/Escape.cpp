/*
 * Turns text into a form without raw spaces, quotes, angle brackets or line breaks, and back, by
 * swapping each such byte for a backtick and a letter. The caller owns the output buffer:
 * EscapedLength gives the exact size WriteEscaped fills, and unescaping never grows the text. Both
 * writers return the end of their output and add no terminating zero.
 */
#include "wirekit/parse/Escape.h"

#include <array>

namespace wirekit::detail {

namespace {

// Byte -> escape letter (0: the byte stands raw in a line).
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> table{};
  table[static_cast<unsigned char>('`')] = 't';
  table[static_cast<unsigned char>('\n')] = 'n';
  // Carriage return takes 'c' because 'r' stands for '>'.
  table[static_cast<unsigned char>('\r')] = 'c';
  table[static_cast<unsigned char>(' ')] = 's';
  table[static_cast<unsigned char>('"')] = 'q';
  table[static_cast<unsigned char>('>')] = 'r';
  table[static_cast<unsigned char>('<')] = 'l';
  return table;
}();

// Escape letter -> the byte it stands for (0: not a letter of an escape).
constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> table{};
  // Inverting the first table keeps both in step; two bytes sharing a letter would lose the lower
  // one here.
  for (int byte = 0; byte < 256; ++byte) {
    if (kEscapeLetter[static_cast<std::size_t>(byte)] != 0) {
      table[static_cast<unsigned char>(kEscapeLetter[static_cast<std::size_t>(byte)])] = static_cast<char>(byte);
    }
  }
  return table;
}();

char LetterOf(char ch) { return kEscapeLetter[static_cast<unsigned char>(ch)]; }

}  // namespace

std::size_t EscapedLength(std::string_view src) {
  std::size_t length = src.size();
  for (const char ch : src) {
    length += LetterOf(ch) != 0 ? 1 : 0;
  }
  return length;
}

char* WriteEscaped(std::string_view src, char* out) {
  for (const char ch : src) {
    const char letter = LetterOf(ch);
    if (letter == 0) {
      *out++ = ch;
    } else {
      *out++ = '`';
      *out++ = letter;
    }
  }
  return out;
}

char* WriteUnescaped(std::string_view src, char* out) {
  const std::size_t n = src.size();
  std::size_t i = 0;
  while (i < n) {
    const char ch = src[i];
    // A backtick that ends the input or precedes an unknown letter stays as it is: "`x" comes out
    // unchanged, "a`sb" as "a b".
    const char byte = ch == '`' && i + 1 < n ? kUnescaped[static_cast<unsigned char>(src[i + 1])] : 0;
    if (byte != 0) {
      *out++ = byte;
      i += 2;
    } else {
      *out++ = ch;
      ++i;
    }
  }
  return out;
}

}  // namespace wirekit::detail
