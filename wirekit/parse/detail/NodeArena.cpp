#include "wirekit/parse/detail/NodeArena.h"

#include <new>

#include "wirekit/parse/detail/LargeBlocks.h"

namespace wirekit::detail {

// The nodes of a chunk follow its header in the same allocation.
struct CNodeArena::Chunk {
  Chunk* pNewer;
  std::size_t nBytes;  // the whole chunk, header too
};

namespace {

// The first chunk holds the nodes of an ordinary message in 1 KiB; later
// ones double. Those that the heap would soon map on its own (and unmap
// when freed, so that every long message got fresh pages) are large blocks,
// up to one huge page each.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kFirstBytes = kShortRoom;
constexpr std::size_t kMaxBytes = kHugePage;

static_assert(kHeader >= sizeof(void*) + sizeof(std::size_t));
static_assert((kHeader + sizeof(void*)) % alignof(CPropertyNode) == 0 && CNodeArena::kSlot % alignof(CPropertyNode) == 0 &&
              alignof(CPropertyNode) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

std::size_t NodesIn(std::size_t nBytes) { return (nBytes - kHeader) / CNodeArena::kSlot; }

// First chunks freed on this thread, kept for the next messages: messages
// are made and dropped all the time, and each would cost a heap allocation
// otherwise. The cache itself is plain data (no destructor, so it stays
// usable while other thread-local objects are destroyed); a separate guard
// empties it when the thread ends and from then on lets every chunk go
// straight to the heap. Memory freed on one thread may be reused on another.
struct FreeChunk {
  FreeChunk* pNext;
};

struct ChunkCache {
  FreeChunk* pTop;
  unsigned nCount;
  bool bGuarded;
  bool bClosed;
};

constexpr unsigned kMaxCached = 8;

thread_local ChunkCache t_cache{nullptr, 0, false, false};

void FreeAll(ChunkCache& cache) {
  while (cache.pTop != nullptr) {
    FreeChunk* pChunk = cache.pTop;
    cache.pTop = pChunk->pNext;
    ::operator delete(pChunk);
  }
  cache.nCount = 0;
}

struct CacheGuard {
  CacheGuard() = default;
  CacheGuard(const CacheGuard&) = delete;
  CacheGuard& operator=(const CacheGuard&) = delete;
  ~CacheGuard() {
    t_cache.bClosed = true;
    FreeAll(t_cache);
  }
};

void* NewMemory(std::size_t nBytes) {
  if (nBytes >= kMinBlock) {
    return TakeLargeBlock(nBytes, false).p;
  }
  ChunkCache& cache = t_cache;
  if (nBytes == kFirstBytes && cache.pTop != nullptr) {
    FreeChunk* pChunk = cache.pTop;
    cache.pTop = pChunk->pNext;
    --cache.nCount;
    return pChunk;
  }
  return ::operator new(nBytes);
}

void FreeMemory(void* p, std::size_t nBytes) noexcept {
  if (nBytes >= kMinBlock) {
    GiveLargeBlock(p, nBytes);
    return;
  }
  ChunkCache& cache = t_cache;
  if (nBytes != kFirstBytes || cache.bClosed || cache.nCount == kMaxCached) {
    ::operator delete(p);
    return;
  }
  if (!cache.bGuarded) {
    // The first chunk this thread keeps: make sure the thread's end frees
    // what is kept then.
    cache.bGuarded = true;
    thread_local CacheGuard guard;
  }
  cache.pTop = ::new (p) FreeChunk{cache.pTop};
  ++cache.nCount;
}

unsigned char* NodesOf(void* pChunk) { return static_cast<unsigned char*>(pChunk) + kHeader; }

}  // namespace

void* TakeShortRoom() { return NewMemory(kShortRoom); }

void GiveShortRoom(void* p) noexcept { FreeMemory(p, kShortRoom); }

void CNodeArena::Reset() {
  m_pReleased = nullptr;
  m_pCurrent = m_pFirst;
  if (m_pFirst == nullptr) {
    return;
  }
  m_pFree = NodesOf(m_pFirst);
  m_pEnd = m_pFree + NodesIn(m_pFirst->nBytes) * kSlot;
}

void CNodeArena::Release() {
  FreeChunks(m_pFirst);
  m_pFirst = nullptr;
  m_pCurrent = nullptr;
  m_pFree = nullptr;
  m_pEnd = nullptr;
  m_pReleased = nullptr;
}

void CNodeArena::NextChunk() {
  if (m_pCurrent != nullptr && m_pCurrent->pNewer != nullptr) {
    m_pCurrent = m_pCurrent->pNewer;
  } else {
    std::size_t nBytes = kFirstBytes;
    if (m_pCurrent != nullptr) {
      nBytes = m_pCurrent->nBytes < kMaxBytes ? m_pCurrent->nBytes * 2 : kMaxBytes;
    }
    Chunk* pChunk = ::new (NewMemory(nBytes)) Chunk{nullptr, nBytes};
    if (m_pCurrent == nullptr) {
      m_pFirst = pChunk;
    } else {
      m_pCurrent->pNewer = pChunk;
    }
    m_pCurrent = pChunk;
  }
  m_pFree = NodesOf(m_pCurrent);
  m_pEnd = m_pFree + NodesIn(m_pCurrent->nBytes) * kSlot;
}

void CNodeArena::FreeChunks(Chunk* pChunk) {
  while (pChunk != nullptr) {
    Chunk* pNewer = pChunk->pNewer;
    FreeMemory(pChunk, pChunk->nBytes);
    pChunk = pNewer;
  }
}

}  // namespace wirekit::detail
