// RecordShelf: spare record blocks of one stream, kept for the next record.
// A block that has been sent, or copied out to the application, goes on
// the shelf instead of back to the allocator, and the next record takes
// it: a fresh block of a large record would be fresh pages that the
// system zeroes first, and memory that it takes back again when freed.
// The shelf keeps only a few blocks; one more is freed at once.
//
// Ownership: the shelf owns the blocks on it; Take hands one over.
//
// Distinct objects: safe. Shared objects: safe (each call takes the
// shelf's own lock for one step, never across a copy or a free).
#pragma once

#include <cstddef>
#include <memory>

#include "wirekit/platform/kernel/Sync.h"

namespace wirekit {

class RecordShelf {
 public:
  using Block = std::unique_ptr<char[]>;

  // The most blocks a shelf ever keeps.
  static constexpr std::size_t kMost = 2;

  RecordShelf() = default;
  RecordShelf(const RecordShelf&) = delete;
  RecordShelf& operator=(const RecordShelf&) = delete;

  // A spare block, or null when the shelf is empty.
  Block Take();
  // Keeps `block` while fewer than `keep` (at most kMost) are kept; frees
  // it otherwise.
  void Put(Block block, std::size_t keep);

 private:
  CCriticalSection m_lock;
  Block m_blocks[kMost];
  std::size_t m_count = 0;
};

}  // namespace wirekit
