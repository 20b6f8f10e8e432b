#include "wirekit/platform/socket/detail/ReadBuffer.h"

#include <algorithm>
#include <cstring>

namespace wirekit::detail {

namespace {
// Storage starts at this size and doubles while reads fill it.
constexpr std::size_t kInitialCapacity = 64 * 1024;
// Below this much free room (and short of what is wanted) the storage
// grows first: a smaller read would not be worth its system call.
constexpr std::size_t kMinRoom = 16 * 1024;
// Storage beyond this (grown for a unit larger than the usual read-ahead)
// is freed once it has been emptied.
constexpr std::size_t kKeepCapacity = 1024 * 1024;
}  // namespace

void ReadBuffer::Emptied() {
  m_head = 0;
  if (m_capacity > kKeepCapacity) {
    Release();
  }
}

int ReadBuffer::Prepare(std::size_t want, iovec pieces[2]) {
  if (want == 0) {
    return 0;
  }
  const std::size_t free = m_capacity - m_size;
  if (free < std::min(want, kMinRoom)) {
    const std::size_t grown = std::max({kInitialCapacity, m_capacity * 2, m_size + std::min(want, kMinRoom)});
    const std::size_t capacity = std::min(grown, m_size + want);
    if (capacity > m_capacity) {
      Reallocate(capacity);
    }
  }
  const std::size_t room = std::min(want, m_capacity - m_size);
  std::size_t tail = m_head + m_size;
  if (tail >= m_capacity) {
    tail -= m_capacity;
  }
  const std::size_t first = std::min(room, m_capacity - tail);
  pieces[0] = {m_storage.get() + tail, first};
  if (room == first) {
    return 1;
  }
  pieces[1] = {m_storage.get(), room - first};
  return 2;
}

void ReadBuffer::Release() {
  m_storage.reset();
  m_capacity = 0;
  m_head = 0;
  m_size = 0;
}

void ReadBuffer::Reallocate(std::size_t capacity) {
  auto storage = std::make_unique_for_overwrite<char[]>(capacity);
  CopyOut(storage.get(), m_size);
  m_storage = std::move(storage);
  m_capacity = capacity;
  m_head = 0;
}

}  // namespace wirekit::detail
