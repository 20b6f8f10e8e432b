#include "wirekit/parse/detail/Escape.h"

#include <array>

namespace wirekit::detail {

namespace {

// Escape letter -> the byte it stands for (0: not a letter of an escape).
constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    if (kEscapeLetter[static_cast<std::size_t>(byte)] != 0) {
      table[static_cast<unsigned char>(kEscapeLetter[static_cast<std::size_t>(byte)])] = static_cast<char>(byte);
    }
  }
  return table;
}();

}  // namespace

char* WriteEscaped(std::string_view src, char* out) {
  for (const char ch : src) {
    const char letter = kEscapeLetter[static_cast<unsigned char>(ch)];
    if (letter == 0) {
      *out++ = ch;
    } else {
      *out++ = '`';
      *out++ = letter;
    }
  }
  return out;
}

char* WriteEscapedWithSlack(std::string_view src, char* out) {
  // Both bytes of an escape are written for every byte, and out moves by
  // one or two: a plain byte and an escaped one take the same short path,
  // which is faster on text whose escapes come at random places.
  for (const char ch : src) {
    const char letter = kEscapeLetter[static_cast<unsigned char>(ch)];
    out[0] = letter != 0 ? '`' : ch;
    out[1] = letter;
    out += letter != 0 ? 2 : 1;
  }
  return out;
}

char* WriteUnescaped(std::string_view src, char* out) {
  const char* p = src.data();
  const char* const end = p + src.size();
  while (p != end) {
    const char ch = *p++;
    const char byte = ch == '`' && p != end ? kUnescaped[static_cast<unsigned char>(*p)] : 0;
    if (byte == 0) {
      *out++ = ch;
    } else {
      *out++ = byte;
      ++p;
    }
  }
  return out;
}

}  // namespace wirekit::detail
