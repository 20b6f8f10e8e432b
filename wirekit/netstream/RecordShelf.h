// RecordShelf: the spare record block of one stream, kept for the next
// record. A block that has been sent, or copied out to the application,
// goes on the shelf instead of back to the allocator, and the next record
// takes it: a fresh block of a large record would be fresh pages that the
// system zeroes first, and memory that it takes back again when freed.
// The shelf keeps one block; a second one is freed at once.
//
// Ownership: the shelf owns the block on it; Take hands it over.
//
// Distinct objects: safe. Shared objects: safe (each call takes the
// shelf's own lock for one step, never across a copy or a free).
#pragma once

#include <memory>

#include "wirekit/platform/kernel/Sync.h"

namespace wirekit {

class RecordShelf {
 public:
  using Block = std::unique_ptr<char[]>;

  RecordShelf() = default;
  RecordShelf(const RecordShelf&) = delete;
  RecordShelf& operator=(const RecordShelf&) = delete;

  // The spare block, or null when the shelf is empty.
  Block Take();
  // Keeps `block` when the shelf is empty; frees it otherwise.
  void Put(Block block);

 private:
  CCriticalSection m_lock;
  Block m_block;
};

}  // namespace wirekit
