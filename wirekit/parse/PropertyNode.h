// CPropertyNode: one property of a CParse (a name and its value text), or the
// sentinel of a property ring. Nodes form a circular doubly linked ring
// through the sentinel; the CParse owns every node of its ring, also those
// that a derived class made with new and linked in.
// Destroying a node unlinks it from its ring first; delete destroys and
// frees any node of a ring, whoever made it: the nodes that a CParse places
// in its own storage and those made with new carry a word in front of them
// that tells where their room comes from.
//
// Distinct objects: safe. Shared objects: unsafe (plain data, no locks).
#pragma once

#include <cstddef>
#include <string_view>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"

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

  // Room for a node (of this class or one derived from it) with its word in
  // front; delete gives it back to the heap or to the message whose room it
  // is.
  static void* operator new(std::size_t nSize);
  static void operator delete(void* p) noexcept;
  // Placement stays available: the class's own forms above hide it.
  static void* operator new(std::size_t, void* p) noexcept { return p; }
  static void operator delete(void*, void*) noexcept {}

  CString m_strName;
  CString m_strValue;
  CPropertyNode* m_pPrev;
  CPropertyNode* m_pNext;
};

}  // namespace wirekit
