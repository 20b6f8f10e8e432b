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
// Bound: the blocks kept as they are, all threads together, never pass
// kKeptBytes (32 MiB). A block given back beyond that is surplus: its pages
// are handed to the kernel as lazily freed (it takes them, without writing
// anything, whenever it needs memory; until then the block is taken again
// as it is, with no fault, by the next long message), and the block is
// unmapped at the first call here after it has lain unused for
// kSurplusLife, or at once when more than kSurplusBytes lie so. A process
// that had one huge line therefore holds none of its memory for good: it
// keeps at most kKeptBytes that the kernel cannot take, and the rest for
// a minute at most once it goes on using long messages, or until the kernel
// needs it.
//
// Sizes are powers of two from kMinBlock on; what is kept is looked up by
// exact size.
//
// Distinct objects: safe. Shared objects: the functions are safe to call
// from any thread (the kept blocks are guarded by one lock).
#pragma once

#include <chrono>
#include <cstddef>

namespace wirekit::detail {

inline constexpr std::size_t kMinBlock = std::size_t{64} << 10;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
inline constexpr std::size_t kSurplusBytes = std::size_t{1} << 30;
// A minute: long lines that come tens of seconds apart still find their
// blocks; the kernel may take the pages meanwhile whenever it needs them.
inline constexpr std::chrono::milliseconds kSurplusLife{60000};

struct LargeBlock {
  void* p = nullptr;
  bool bZeroed = false;  // fresh from the kernel: every byte zero
};

// A block of nBytes (a power of two, at least kMinBlock); throws
// std::bad_alloc when there is none. bScattered: the block will be read
// and written all over from the start (a table), so a fresh one gets all
// its pages at once, writable; otherwise each page comes when first
// written, and the last pages of a block filled in order may never come.
// A block taken again holds any bytes (what its last user left, or zeros
// where the kernel took its pages).
LargeBlock TakeLargeBlock(std::size_t nBytes, bool bScattered);
// Gives back a block that TakeLargeBlock gave, of the same size.
void GiveLargeBlock(void* p, std::size_t nBytes) noexcept;
// The bytes kept now as they are, and those kept as surplus, for tests.
std::size_t KeptLargeBytes() noexcept;
std::size_t SurplusLargeBytes() noexcept;
// How long surplus lies unused before it is unmapped (kSurplusLife unless
// set); returns the life before. For tests that cannot wait seconds.
std::chrono::milliseconds SetSurplusLife(std::chrono::milliseconds life) noexcept;

}  // namespace wirekit::detail
