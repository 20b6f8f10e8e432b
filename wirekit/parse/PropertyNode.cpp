#include "wirekit/parse/PropertyNode.h"

#include <utility>

namespace wirekit {

CPropertyNode::CPropertyNode(CPropertyNode* pHead) : m_pPrev(pHead->m_pPrev), m_pNext(pHead) {
  m_pPrev->m_pNext = this;
  pHead->m_pPrev = this;
}

CPropertyNode::CPropertyNode(CPropertyNode* pHead, CString&& strName, CString&& strValue)
    : m_strName(std::move(strName)), m_strValue(std::move(strValue)), m_pPrev(pHead->m_pPrev), m_pNext(pHead) {
  m_pPrev->m_pNext = this;
  pHead->m_pPrev = this;
}

}  // namespace wirekit
