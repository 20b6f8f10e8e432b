#include "wirekit/parse/detail/LargeBlocks.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>

namespace wirekit::detail {

namespace {

// Blocks given back and kept, one list per size (linked through their first
// word). Plain data that needs no destructor: blocks may be given back
// while static objects are destroyed at exit, and what is kept then goes
// with the process.
constexpr unsigned kMinShift = 16;
constexpr unsigned kClasses = 48 - kMinShift;
static_assert(kMinBlock == std::size_t{1} << kMinShift);

struct Kept {
  std::mutex lock;
  std::array<void*, kClasses> apFirst{};
  std::size_t nBytes = 0;
};

Kept& KeptBlocks() {
  static constinit Kept kept;
  return kept;
}

unsigned ClassOf(std::size_t nBytes) { return static_cast<unsigned>(std::countr_zero(nBytes)) - kMinShift; }

void* MapAligned(std::size_t nBytes) {
  if (nBytes < kHugePage) {
    void* p = ::mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Mapped with a huge page of slack, then cut to the aligned part: the
  // kernel backs an aligned range of whole huge pages with huge pages.
  const std::size_t nMapped = nBytes + kHugePage;
  void* p = ::mmap(nullptr, nMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return nullptr;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  const std::size_t nHead = aligned - start;
  if (nHead != 0) {
    ::munmap(p, nHead);
  }
  const std::size_t nTail = nMapped - nHead - nBytes;
  if (nTail != 0) {
    ::munmap(reinterpret_cast<void*>(aligned + nBytes), nTail);
  }
  void* pBlock = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the block works the same.
  ::madvise(pBlock, nBytes, MADV_HUGEPAGE);
  return pBlock;
}

}  // namespace

LargeBlock TakeLargeBlock(std::size_t nBytes, bool bScattered) {
  const unsigned nClass = ClassOf(nBytes);
  if (nBytes <= kKeptBytes) {
    Kept& kept = KeptBlocks();
    const std::lock_guard<std::mutex> hold(kept.lock);
    if (void* p = kept.apFirst[nClass]; p != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(p, nBytes);
      kept.apFirst[nClass] = *static_cast<void**>(p);
      kept.nBytes -= nBytes;
      return LargeBlock{p, false};
    }
  }
  void* p = MapAligned(nBytes);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  if (bScattered) {
    // A read of a page not yet there maps the shared zero page, and the
    // first write then faults again for a page of its own. Only advice:
    // where the kernel cannot, pages come one by one as before.
    ::madvise(p, nBytes, MADV_POPULATE_WRITE);
  }
  return LargeBlock{p, true};
}

void GiveLargeBlock(void* p, std::size_t nBytes) noexcept {
  if (p == nullptr) {
    return;
  }
  {
    Kept& kept = KeptBlocks();
    const std::lock_guard<std::mutex> hold(kept.lock);
    if (kept.nBytes + nBytes <= kKeptBytes) {
      void*& first = kept.apFirst[ClassOf(nBytes)];
      *static_cast<void**>(p) = first;
      first = p;
      // A kept block is the allocator's: under the address sanitizer a
      // node used after its message went reads poison, as it would from
      // freed heap memory.
      ASAN_POISON_MEMORY_REGION(p, nBytes);
      kept.nBytes += nBytes;
      return;
    }
  }
  ::munmap(p, nBytes);
}

std::size_t KeptLargeBytes() noexcept {
  Kept& kept = KeptBlocks();
  const std::lock_guard<std::mutex> hold(kept.lock);
  return kept.nBytes;
}

}  // namespace wirekit::detail
