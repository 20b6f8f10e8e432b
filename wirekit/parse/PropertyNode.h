// CPropertyNode: one property of a CParse (a name and its value text), or the
// sentinel of a property ring. Nodes form a circular doubly linked ring
// through the sentinel; the CParse that made a ring owns every node of it.
// Destroying a node unlinks it from its ring first.
//
// Distinct objects: safe. Shared objects: unsafe (plain data, no locks).
#pragma once

#include <cstddef>
#include <string_view>

#include "wirekit/Export.h"
#include "wirekit/platform/String.h"

namespace wirekit {

class WIREKIT_API CPropertyNode {
 public:
  // A sentinel: empty name and value, linked to itself both ways.
  CPropertyNode();
  // An empty node linked in just before pHead, after the ring's last node.
  explicit CPropertyNode(CPropertyNode* pHead);
  // The same, with this name and value.
  CPropertyNode(CPropertyNode* pHead, CString&& strName, CString&& strValue);
  CPropertyNode(CPropertyNode* pHead, std::string_view name, std::string_view value);
  // Unlinks the node (a node alone in its ring unlinks to itself).
  virtual ~CPropertyNode();

  CPropertyNode(const CPropertyNode&) = delete;
  CPropertyNode& operator=(const CPropertyNode&) = delete;

  // Node memory is kept for reuse in a small cache of the calling thread:
  // messages are filled and emptied all the time, and a node costs a heap
  // allocation otherwise. Memory freed on one thread may be reused on another.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  CString m_strName;
  CString m_strValue;
  CPropertyNode* m_pPrev;
  CPropertyNode* m_pNext;
};

}  // namespace wirekit
