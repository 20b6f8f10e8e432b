// Copies of the few bytes that the pieces of a line mostly are.
//
// Distinct objects: safe. Shared objects: safe (pure functions).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace wirekit::detail {

// Copies text to out; returns the end. Copied in two overlapping moves of a
// fixed size, which cost less than a call to memcpy.
[[gnu::always_inline]] inline char* Put(std::string_view text, char* out) {
  const char* src = text.data();
  const std::size_t n = text.size();
  if (n > 16) {
    std::memcpy(out, src, n);
  } else if (n >= 8) {
    std::memcpy(out, src, 8);
    std::memcpy(out + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, src, 4);
    std::memcpy(out + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    out[0] = src[0];
    out[n / 2] = src[n / 2];
    out[n - 1] = src[n - 1];
  }
  return out + n;
}

}  // namespace wirekit::detail
