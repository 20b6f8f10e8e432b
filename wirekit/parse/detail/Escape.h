// The backquote escapes of the message line, as single passes that write
// into a caller's buffer. Escaping one byte at a time equals the ordered
// whole-string replacements (backquote first, and no later source byte
// occurs in an escape); unescaping left to right, one backquote and known
// letter at a time, equals the ordered replacements "`n" .. "`l" then "`t"
// (two pairs never overlap, a replacement yields a byte that is neither
// backquote nor letter and so never joins its neighbours into a new pair,
// and the backquote that the last pass yields is not rescanned).
//
// Distinct objects: safe. Shared objects: safe (pure functions).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace wirekit::detail {

// Byte -> escape letter (0: the byte stands raw in a line).
inline constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> table{};
  table[static_cast<unsigned char>('`')] = 't';
  table[static_cast<unsigned char>('\n')] = 'n';
  table[static_cast<unsigned char>('\r')] = 'c';
  table[static_cast<unsigned char>(' ')] = 's';
  table[static_cast<unsigned char>('"')] = 'q';
  table[static_cast<unsigned char>('>')] = 'r';
  table[static_cast<unsigned char>('<')] = 'l';
  return table;
}();

// The number of bytes the escape of src takes. Inline: every name set is
// measured, and names are a few bytes long.
inline std::size_t EscapedLength(std::string_view src) {
  std::size_t length = src.size();
  for (const char ch : src) {
    length += kEscapeLetter[static_cast<unsigned char>(ch)] != 0 ? 1 : 0;
  }
  return length;
}

// Writes the escape of src at out (EscapedLength(src) bytes); returns the end.
char* WriteEscaped(std::string_view src, char* out);
// The same, for an out with room for one byte more than the escape (that
// byte is left with any value): faster on text that needs escapes.
char* WriteEscapedWithSlack(std::string_view src, char* out);
// Writes the unescape of src at out (at most src.size() bytes); returns the
// end. out may be src's own first byte: the writing never passes the reading.
char* WriteUnescaped(std::string_view src, char* out);

}  // namespace wirekit::detail
