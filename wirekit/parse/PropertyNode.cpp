#include "wirekit/parse/PropertyNode.h"

#include <new>
#include <utility>

#include "wirekit/parse/detail/NodeArena.h"

namespace wirekit {

namespace {

// A heap node's block starts this far before the node, which keeps the
// alignment that operator new gives; the node's word is the last one of it.
constexpr std::size_t kHeapPrefix = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(kHeapPrefix >= sizeof(void*));

}  // namespace

CPropertyNode::CPropertyNode(CPropertyNode* pHead) : m_pPrev(pHead->m_pPrev), m_pNext(pHead) {
  m_pPrev->m_pNext = this;
  pHead->m_pPrev = this;
}

CPropertyNode::CPropertyNode(CPropertyNode* pHead, CString&& strName, CString&& strValue)
    : m_strName(std::move(strName)), m_strValue(std::move(strValue)), m_pPrev(pHead->m_pPrev), m_pNext(pHead) {
  m_pPrev->m_pNext = this;
  pHead->m_pPrev = this;
}

void* CPropertyNode::operator new(std::size_t nSize) {
  void* p = static_cast<unsigned char*>(::operator new(nSize + kHeapPrefix)) + kHeapPrefix;
  detail::CNodeArena::SetOwner(p, nullptr);
  return p;
}

void CPropertyNode::operator delete(void* p) noexcept {
  if (p == nullptr) {
    return;
  }
  if (detail::CNodeArena* pArena = detail::CNodeArena::OwnerOf(p)) {
    pArena->Release(p);
    return;
  }
  ::operator delete(static_cast<unsigned char*>(p) - kHeapPrefix);
}

}  // namespace wirekit
