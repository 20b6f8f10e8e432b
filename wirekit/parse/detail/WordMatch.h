// Byte searches eight bytes at a time: a word of text is matched against one
// byte value with a few arithmetic steps instead of a compare per byte.
//
// Distinct objects: safe. Shared objects: safe (pure functions).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wirekit::detail {

// The high bit of every byte of word that equals byte, and no other bit
// (bytes are matched in place, whatever their order in the word).
inline std::uint64_t MatchingBytes(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  const std::uint64_t x = word ^ (std::uint64_t{0x0101010101010101} * byte);
  // A byte's high bit ends up clear exactly when the byte is zero; adding to
  // the low seven bits alone never carries into the next byte.
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The eight bytes at p as one word, as they lie in memory.
inline std::uint64_t LoadWord(const void* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The place in memory (0..7) of the first byte that a nonzero MatchingBytes
// result marks in a word from LoadWord.
inline std::size_t FirstMatch(std::uint64_t match) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(match)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(match)) / 8;
  }
}

// match without the byte that FirstMatch gives.
inline std::uint64_t DropFirstMatch(std::uint64_t match) {
  if constexpr (std::endian::native == std::endian::little) {
    return match & (match - 1);
  } else {
    return match & ~(std::uint64_t{1} << (63 - std::countl_zero(match)));
  }
}

// The position of the first ch at or after pos in t, or npos (also for a
// pos beyond the end). Inline, unlike string_view::find: the few bytes that
// usually lie between two separators of a line cost less than the call.
inline std::size_t FindByte(std::string_view t, char ch, std::size_t pos) {
  if (pos >= t.size()) {
    return std::string_view::npos;
  }
  std::size_t i = pos;
  for (; t.size() - i >= 8; i += 8) {
    const std::uint64_t match = MatchingBytes(LoadWord(t.data() + i), static_cast<unsigned char>(ch));
    if (match != 0) {
      return i + FirstMatch(match);
    }
  }
  for (; i < t.size(); ++i) {
    if (t[i] == ch) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace wirekit::detail
