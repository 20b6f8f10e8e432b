#include "wirekit/parse/detail/LargeBlocks.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>

namespace wirekit::detail {

namespace {

// Blocks given back and kept, one list per size (linked through their first
// word), and the surplus beyond the bound in the order given back (noted
// here, not in the blocks: a write into a lazily freed page would take it
// back from the kernel, and with a huge page all of it). Plain data that
// needs no destructor: blocks may be given back while static objects are
// destroyed at exit, and what is kept then goes with the process.
constexpr unsigned kMinShift = 16;
constexpr unsigned kClasses = 48 - kMinShift;
static_assert(kMinBlock == std::size_t{1} << kMinShift);
// Enough for kSurplusBytes of the node chunks of a long line (2 MiB each).
constexpr std::size_t kSurplusSlots = kSurplusBytes / kHugePage;

struct Surplus {
  void* p;
  std::size_t nBytes;
  std::int64_t nGivenAt;  // steady clock, nanoseconds
};

struct Kept {
  std::mutex lock;
  std::array<void*, kClasses> apFirst{};
  std::size_t nBytes = 0;
  std::array<Surplus, kSurplusSlots> surplus{};  // oldest first
  std::size_t nSurplus = 0;
  std::size_t nSurplusBytes = 0;
  std::int64_t nLife = std::chrono::nanoseconds(kSurplusLife).count();
};

Kept& KeptBlocks() {
  static constinit Kept kept;
  return kept;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Unmaps the first nDrop surplus blocks (the oldest). Called with the lock.
void DropOldest(Kept& kept, std::size_t nDrop) noexcept {
  for (std::size_t i = 0; i < nDrop; ++i) {
    // The poison goes with the block: whatever is mapped there next is
    // not the allocator's.
    ASAN_UNPOISON_MEMORY_REGION(kept.surplus[i].p, kept.surplus[i].nBytes);
    ::munmap(kept.surplus[i].p, kept.surplus[i].nBytes);
    kept.nSurplusBytes -= kept.surplus[i].nBytes;
  }
  std::copy(kept.surplus.begin() + static_cast<std::ptrdiff_t>(nDrop),
            kept.surplus.begin() + static_cast<std::ptrdiff_t>(kept.nSurplus), kept.surplus.begin());
  kept.nSurplus -= nDrop;
}

// Unmaps the surplus that has lain unused for its life. Called with the lock.
void DropExpired(Kept& kept, std::int64_t nNow) noexcept {
  std::size_t nDrop = 0;
  while (nDrop < kept.nSurplus && nNow - kept.surplus[nDrop].nGivenAt >= kept.nLife) {
    ++nDrop;
  }
  if (nDrop != 0) {
    DropOldest(kept, nDrop);
  }
}

// The newest surplus block of nBytes, taken out of the surplus, or null.
// Called with the lock.
void* TakeSurplus(Kept& kept, std::size_t nBytes) noexcept {
  for (std::size_t i = kept.nSurplus; i-- != 0;) {
    if (kept.surplus[i].nBytes == nBytes) {
      void* p = kept.surplus[i].p;
      std::copy(kept.surplus.begin() + static_cast<std::ptrdiff_t>(i + 1),
                kept.surplus.begin() + static_cast<std::ptrdiff_t>(kept.nSurplus),
                kept.surplus.begin() + static_cast<std::ptrdiff_t>(i));
      --kept.nSurplus;
      kept.nSurplusBytes -= nBytes;
      return p;
    }
  }
  return nullptr;
}

// Keeps p as surplus, lazily freed, or tells that it cannot. Called with
// the lock.
bool KeepSurplus(Kept& kept, void* p, std::size_t nBytes, std::int64_t nNow) noexcept {
  if (nBytes > kSurplusBytes) {
    return false;
  }
  std::size_t nDrop = 0;
  std::size_t nAfter = kept.nSurplusBytes + nBytes;
  while (nDrop < kept.nSurplus && (nAfter > kSurplusBytes || kept.nSurplus - nDrop == kSurplusSlots)) {
    nAfter -= kept.surplus[nDrop].nBytes;
    ++nDrop;
  }
  if (nDrop != 0) {
    DropOldest(kept, nDrop);
  }
  // Where the kernel cannot free lazily, the pages would stay resident:
  // such a block goes back at once.
  if (::madvise(p, nBytes, MADV_FREE) != 0) {
    return false;
  }
  kept.surplus[kept.nSurplus++] = Surplus{p, nBytes, nNow};
  kept.nSurplusBytes += nBytes;
  return true;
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
  {
    Kept& kept = KeptBlocks();
    const std::lock_guard<std::mutex> hold(kept.lock);
    DropExpired(kept, Now());
    void* p = nullptr;
    if (nBytes <= kKeptBytes && kept.apFirst[nClass] != nullptr) {
      p = kept.apFirst[nClass];
      ASAN_UNPOISON_MEMORY_REGION(p, nBytes);
      kept.apFirst[nClass] = *static_cast<void**>(p);
      kept.nBytes -= nBytes;
    } else {
      p = TakeSurplus(kept, nBytes);
      ASAN_UNPOISON_MEMORY_REGION(p, p == nullptr ? 0 : nBytes);
    }
    if (p != nullptr) {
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
    const std::int64_t nNow = Now();
    DropExpired(kept, nNow);
    if (kept.nBytes + nBytes <= kKeptBytes) {
      void*& first = kept.apFirst[ClassOf(nBytes)];
      *static_cast<void**>(p) = first;
      first = p;
      kept.nBytes += nBytes;
      // A kept block is the allocator's: under the address sanitizer a
      // node used after its message went reads poison, as it would from
      // freed heap memory.
      ASAN_POISON_MEMORY_REGION(p, nBytes);
      return;
    }
    if (KeepSurplus(kept, p, nBytes, nNow)) {
      ASAN_POISON_MEMORY_REGION(p, nBytes);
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

std::size_t SurplusLargeBytes() noexcept {
  Kept& kept = KeptBlocks();
  const std::lock_guard<std::mutex> hold(kept.lock);
  return kept.nSurplusBytes;
}

std::chrono::milliseconds SetSurplusLife(std::chrono::milliseconds life) noexcept {
  Kept& kept = KeptBlocks();
  const std::lock_guard<std::mutex> hold(kept.lock);
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(kept.nLife));
  kept.nLife = std::chrono::nanoseconds(life).count();
  return before;
}

}  // namespace wirekit::detail
