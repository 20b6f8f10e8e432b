// Large blocks of memory for the node chunks and index tables of long
// messages. A long line needs about a hundred bytes of nodes per property,
// and a message decoded, read and dropped line after line would otherwise
// get that memory fresh from the kernel every time (the heap hands large
// freed blocks back at once): the faulting-in and zeroing of its pages
// cost as much as the decoding. So blocks are mapped here directly, those
// of 2 MiB and more aligned to 2 MiB and marked for huge pages (far fewer
// faults, and far fewer address translations missed by the random lookups
// of a large index), and freed blocks are kept for the next message.
//
// Bound: the blocks kept, all threads together, never pass kKeptBytes
// (32 MiB); a block given back beyond that goes back to the kernel at once,
// so one huge line does not pin its memory after it is gone.
//
// Sizes are powers of two from kMinBlock on; what is kept is looked up by
// exact size.
//
// Distinct objects: safe. Shared objects: the functions are safe to call
// from any thread (the kept blocks are guarded by one lock).
#pragma once

#include <cstddef>

namespace wirekit::detail {

inline constexpr std::size_t kMinBlock = std::size_t{64} << 10;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

struct LargeBlock {
  void* p = nullptr;
  bool bZeroed = false;  // fresh from the kernel: every byte zero
};

// A block of nBytes (a power of two, at least kMinBlock); throws
// std::bad_alloc when there is none. bScattered: the block will be read
// and written all over from the start (a table), so a fresh one gets all
// its pages at once, writable; otherwise each page comes when first
// written, and the last pages of a block filled in order may never come.
LargeBlock TakeLargeBlock(std::size_t nBytes, bool bScattered);
// Gives back a block that TakeLargeBlock gave, of the same size.
void GiveLargeBlock(void* p, std::size_t nBytes) noexcept;
// The bytes kept now, for tests of the bound.
std::size_t KeptLargeBytes() noexcept;

}  // namespace wirekit::detail
