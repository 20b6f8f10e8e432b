// CPropertyIndex: finds a property of a CParse ring by name in constant time
// once the ring has grown past a few nodes, so that filling a message is
// linear in its size. Below that size a walk of the ring is cheaper than
// hashing, and the index holds nothing. Above it, an open-addressing table
// of (hash, node) slots; names are read from the nodes themselves, so the
// index copies no string. It answers exactly as a walk of the ring in
// insertion order would, provided the ring changes only through Added and
// Clear and no node's name changes (names in a ring are unique, so the first
// match is the only one).
//
// Owned by the CParse whose ring it indexes; it owns no node.
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "wirekit/parse/PropertyNode.h"

namespace wirekit::detail {

class CPropertyIndex {
 public:
  CPropertyIndex() = default;
  CPropertyIndex(const CPropertyIndex&) = delete;
  CPropertyIndex& operator=(const CPropertyIndex&) = delete;

  // The node of the ring through pHead whose name equals name (every byte,
  // case-sensitive), or null.
  CPropertyNode* Find(const CPropertyNode* pHead, std::string_view name) const;
  // pNode, named already, was just linked in at the end of the ring through
  // pHead.
  void Added(const CPropertyNode* pHead, CPropertyNode* pNode);
  // The ring lost every property (or is gone).
  void Clear();

 private:
  static constexpr std::size_t kWalkLimit = 16;

  struct Slot {
    std::size_t nHash;
    CPropertyNode* pNode;  // null: free
  };

  void Insert(CPropertyNode* pNode);
  void Grow();

  std::size_t m_nCount = 0;
  // Empty while m_nCount <= kWalkLimit; then a power of two of slots, at
  // most half of them used.
  std::unique_ptr<Slot[]> m_pSlots;
  std::size_t m_nSlots = 0;
};

}  // namespace wirekit::detail
