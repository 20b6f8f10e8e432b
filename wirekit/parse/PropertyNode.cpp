#include "wirekit/parse/PropertyNode.h"

#include <new>
#include <utility>

namespace wirekit {

namespace {

// Freed node blocks of this thread, a stack linked through the blocks. The
// cache itself is plain data (no destructor, so it stays usable while other
// thread-local objects are destroyed); a separate guard empties it when the
// thread ends and from then on lets every block go straight to the heap.
struct FreeBlock {
  FreeBlock* pNext;
};

struct NodeCache {
  FreeBlock* pTop;
  unsigned nCount;
  bool bGuarded;
  bool bClosed;
};

constexpr unsigned kMaxCached = 256;

thread_local NodeCache t_cache{nullptr, 0, false, false};

void FreeAll(NodeCache& cache) {
  while (cache.pTop != nullptr) {
    FreeBlock* pBlock = cache.pTop;
    cache.pTop = pBlock->pNext;
    ::operator delete(pBlock);
  }
  cache.nCount = 0;
}

struct CacheGuard {
  ~CacheGuard() {
    t_cache.bClosed = true;
    FreeAll(t_cache);
  }
};

}  // namespace

CPropertyNode::CPropertyNode() : m_pPrev(this), m_pNext(this) {}

CPropertyNode::CPropertyNode(CPropertyNode* pHead) : m_pPrev(pHead->m_pPrev), m_pNext(pHead) {
  m_pPrev->m_pNext = this;
  pHead->m_pPrev = this;
}

CPropertyNode::CPropertyNode(CPropertyNode* pHead, CString&& strName, CString&& strValue)
    : m_strName(std::move(strName)), m_strValue(std::move(strValue)), m_pPrev(pHead->m_pPrev), m_pNext(pHead) {
  m_pPrev->m_pNext = this;
  pHead->m_pPrev = this;
}

CPropertyNode::CPropertyNode(CPropertyNode* pHead, std::string_view name, std::string_view value)
    : m_strName(name), m_strValue(value), m_pPrev(pHead->m_pPrev), m_pNext(pHead) {
  m_pPrev->m_pNext = this;
  pHead->m_pPrev = this;
}

CPropertyNode::~CPropertyNode() {
  m_pNext->m_pPrev = m_pPrev;
  m_pPrev->m_pNext = m_pNext;
}

void* CPropertyNode::operator new(std::size_t size) {
  NodeCache& cache = t_cache;
  if (size == sizeof(CPropertyNode) && cache.pTop != nullptr) {
    FreeBlock* pBlock = cache.pTop;
    cache.pTop = pBlock->pNext;
    --cache.nCount;
    return pBlock;
  }
  return ::operator new(size);
}

void CPropertyNode::operator delete(void* p, std::size_t size) noexcept {
  NodeCache& cache = t_cache;
  if (p == nullptr) {
    return;
  }
  if (size != sizeof(CPropertyNode) || cache.bClosed || cache.nCount == kMaxCached) {
    ::operator delete(p);
    return;
  }
  if (!cache.bGuarded) {
    // The first block this thread keeps: make sure the thread's end frees
    // what is kept then.
    cache.bGuarded = true;
    thread_local CacheGuard guard;
  }
  auto* pBlock = static_cast<FreeBlock*>(p);
  pBlock->pNext = cache.pTop;
  cache.pTop = pBlock;
  ++cache.nCount;
}

}  // namespace wirekit
