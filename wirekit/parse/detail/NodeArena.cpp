#include "wirekit/parse/detail/NodeArena.h"

#include <new>

namespace wirekit::detail {

// The nodes of a chunk follow its header in the same allocation.
struct CNodeArena::Chunk {
  Chunk* pNewer;
  std::size_t nNodes;
};

namespace {

// The first chunk holds the nodes of an ordinary message in about 1 KiB;
// later ones double, up to a size still below the point where the heap maps
// memory of its own.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kFirstNodes = (1024 - kHeader) / CNodeArena::kSlot;
constexpr std::size_t kMaxNodes = 1024;

static_assert(kHeader >= sizeof(void*) + sizeof(std::size_t));
static_assert((kHeader + sizeof(void*)) % alignof(CPropertyNode) == 0 && CNodeArena::kSlot % alignof(CPropertyNode) == 0 &&
              alignof(CPropertyNode) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

std::size_t BytesOf(std::size_t nNodes) { return kHeader + nNodes * CNodeArena::kSlot; }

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

void* NewMemory(std::size_t nNodes) {
  ChunkCache& cache = t_cache;
  if (nNodes == kFirstNodes && cache.pTop != nullptr) {
    FreeChunk* pChunk = cache.pTop;
    cache.pTop = pChunk->pNext;
    --cache.nCount;
    return pChunk;
  }
  return ::operator new(BytesOf(nNodes));
}

void FreeMemory(void* p, std::size_t nNodes) noexcept {
  ChunkCache& cache = t_cache;
  if (nNodes != kFirstNodes || cache.bClosed || cache.nCount == kMaxCached) {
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

CNodeArena::~CNodeArena() { FreeChunks(m_pFirst); }

void CNodeArena::Reset() {
  m_pReleased = nullptr;
  m_pCurrent = m_pFirst;
  if (m_pFirst == nullptr) {
    return;
  }
  m_pFree = NodesOf(m_pFirst);
  m_pEnd = m_pFree + m_pFirst->nNodes * kSlot;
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
    std::size_t nNodes = kFirstNodes;
    if (m_pCurrent != nullptr) {
      nNodes = m_pCurrent->nNodes * 2 < kMaxNodes ? m_pCurrent->nNodes * 2 : kMaxNodes;
    }
    Chunk* pChunk = ::new (NewMemory(nNodes)) Chunk{nullptr, nNodes};
    if (m_pCurrent == nullptr) {
      m_pFirst = pChunk;
    } else {
      m_pCurrent->pNewer = pChunk;
    }
    m_pCurrent = pChunk;
  }
  m_pFree = NodesOf(m_pCurrent);
  m_pEnd = m_pFree + m_pCurrent->nNodes * kSlot;
}

void CNodeArena::FreeChunks(Chunk* pChunk) {
  while (pChunk != nullptr) {
    Chunk* pNewer = pChunk->pNewer;
    FreeMemory(pChunk, pChunk->nNodes);
    pChunk = pNewer;
  }
}

}  // namespace wirekit::detail
