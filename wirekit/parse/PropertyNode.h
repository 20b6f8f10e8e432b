// CPropertyNode: one property of a CParse (a name and its value text), or the
// sentinel of a property ring. Nodes form a circular doubly linked ring
// through the sentinel; the CParse that made a ring owns every node of it
// (and keeps their storage in its own arena).
// Destroying a node unlinks it from its ring first.
//
// Distinct objects: safe. Shared objects: unsafe (plain data, no locks).
#pragma once

#include <string_view>

#include "wirekit/Export.h"
#include "wirekit/platform/String.h"

namespace wirekit {

class WIREKIT_API CPropertyNode {
 public:
  // A sentinel: empty name and value, linked to itself both ways.
  CPropertyNode() : m_pPrev(this), m_pNext(this) {}
  // An empty node linked in just before pHead, after the ring's last node.
  explicit CPropertyNode(CPropertyNode* pHead);
  // The same, with this name and value.
  CPropertyNode(CPropertyNode* pHead, CString&& strName, CString&& strValue);
  // Inline, as the destructor: a message makes and destroys one node per
  // property, and the call would cost as much as the linking.
  CPropertyNode(CPropertyNode* pHead, std::string_view name, std::string_view value)
      : m_strName(name), m_strValue(value), m_pPrev(pHead->m_pPrev), m_pNext(pHead) {
    m_pPrev->m_pNext = this;
    pHead->m_pPrev = this;
  }
  // Unlinks the node (a node alone in its ring unlinks to itself).
  virtual ~CPropertyNode() {
    m_pNext->m_pPrev = m_pPrev;
    m_pPrev->m_pNext = m_pNext;
  }

  CPropertyNode(const CPropertyNode&) = delete;
  CPropertyNode& operator=(const CPropertyNode&) = delete;

  CString m_strName;
  CString m_strValue;
  CPropertyNode* m_pPrev;
  CPropertyNode* m_pNext;
};

}  // namespace wirekit
