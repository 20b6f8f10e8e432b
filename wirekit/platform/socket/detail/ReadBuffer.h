// The read-ahead buffer of one event socket: bytes taken from the kernel
// and not yet consumed, in a ring, so that consuming from the front and
// reading at the back never move the unread bytes. Internal to the
// platform layer.
//
// Distinct objects: safe. Shared objects: unsafe (the owner thread only).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace wirekit::detail {

class ReadBuffer {
 public:
  std::size_t Size() const { return m_size; }
  bool Empty() const { return m_size == 0; }
  bool HoldsStorage() const { return m_capacity > 0; }

  // Copies the first min(n, Size()) unread bytes to `out`, leaving them;
  // returns the count.
  std::size_t CopyOut(void* out, std::size_t n) const {
    n = n < m_size ? n : m_size;
    if (n == 0) {
      return 0;  // the storage may not exist yet: no memcpy from null
    }
    const std::size_t first = n < m_capacity - m_head ? n : m_capacity - m_head;
    std::memcpy(out, m_storage.get() + m_head, first);
    if (n > first) {
      std::memcpy(static_cast<char*>(out) + first, m_storage.get(), n - first);
    }
    return n;
  }
  // The common read of a framed reader, kept to a copy and two stores:
  // when 0 < n < Size() and the n bytes lie before the ring wraps, copies
  // them to `out`, drops them unless `peek`, and returns true (the buffer
  // stays non-empty). Otherwise returns false and changes nothing.
  bool TakeFront(void* out, std::size_t n, bool peek) {
    if (n == 0 || n >= m_size || n >= m_capacity - m_head) {
      return false;
    }
    std::memcpy(out, m_storage.get() + m_head, n);
    if (!peek) {
      m_head += n;
      m_size -= n;
    }
    return true;
  }
  // Drops the first n unread bytes.
  void Consume(std::size_t n) {
    n = n < m_size ? n : m_size;
    m_size -= n;
    m_head += n;
    if (m_head >= m_capacity) {
      m_head -= m_capacity;
    }
    if (m_size == 0) {
      Emptied();
    }
  }

  // Free room for up to `want` more bytes, as one or two pieces (where the
  // ring wraps); returns the number of pieces (0 when want is 0). Grows the
  // storage when its free room is short of what is wanted.
  int Prepare(std::size_t want, iovec pieces[2]);
  // The first n bytes of the pieces of the last Prepare now hold data.
  void Commit(std::size_t n) { m_size += n; }

  // Frees the storage and everything in it.
  void Release();

 private:
  void Emptied();
  void Reallocate(std::size_t capacity);

  std::unique_ptr<char[]> m_storage;
  std::size_t m_capacity = 0;
  std::size_t m_head = 0;  // index of the first unread byte
  std::size_t m_size = 0;
};

}  // namespace wirekit::detail
