#include "wirekit/netstream/RecordShelf.h"

#include <mutex>
#include <utility>

namespace wirekit {

RecordShelf::Block RecordShelf::Take() {
  std::lock_guard lock(m_lock);
  return m_count == 0 ? Block() : std::move(m_blocks[--m_count]);
}

void RecordShelf::Put(Block block, std::size_t keep) {
  {
    std::lock_guard lock(m_lock);
    if (m_count < keep && m_count < kMost) {
      m_blocks[m_count++] = std::move(block);
      return;
    }
  }
  // `block` goes here, outside the lock: freeing a large block is a call
  // into the system.
}

}  // namespace wirekit
