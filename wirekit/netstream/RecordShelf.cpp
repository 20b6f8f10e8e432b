#include "wirekit/netstream/RecordShelf.h"

#include <mutex>
#include <utility>

namespace wirekit {

RecordShelf::Block RecordShelf::Take() {
  std::lock_guard lock(m_lock);
  return std::move(m_block);
}

void RecordShelf::Put(Block block) {
  {
    std::lock_guard lock(m_lock);
    if (!m_block) {
      m_block = std::move(block);
      return;
    }
  }
  // `block` goes here, outside the lock: freeing a large block is a call
  // into the system.
}

}  // namespace wirekit
