// Bytes of heap in use by the whole process right now, for tests that show
// that memory is given back (or does not grow). Under a sanitizer the
// sanitizer's own allocator counts them; otherwise the C library does.
#pragma once

#include <malloc.h>

#include <cstddef>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace wirekit::test {

inline std::size_t HeapBytes() {
  if (&__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace wirekit::test
