// The private members of CParse that add to and look up in its list, shared
// by the list's own operations and by Decode: defined here, inline, so that
// both compile them into their loops.
//
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <new>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "wirekit/parse/Parse.h"

namespace wirekit {

// The type's own identity object, compared by address (the class has one,
// in the library, beside its virtual table). Were another copy ever met,
// the object would walk its ring: slower, never wrong.
inline bool CParse::IndexAnswers() const { return &typeid(*this) == &typeid(CParse); }

inline const CPropertyNode* CParse::WalkFind(std::string_view name) const {
  for (const CPropertyNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
    if (p->m_strName.View() == name) {
      return p;
    }
  }
  return nullptr;
}

inline const CPropertyNode* CParse::FindNode(std::string_view name) const {
  return IndexAnswers() ? m_index.Find(name) : WalkFind(name);
}

// The text form inline (a small message's lookups are most of its reading),
// the nodes' out of line.
[[gnu::always_inline]] inline bool CParse::FindValue(std::string_view name, std::string_view& value) const {
  if (m_propertyText.Count() != 0) {
    const std::size_t i = m_propertyText.Find(name);
    if (i == detail::CPropertyText::kNone) {
      return false;
    }
    value = m_propertyText.Value(i);
    return true;
  }
  return FindNodeValue(name, value);
}

template <typename Name, typename Value>
[[gnu::always_inline]] inline CPropertyNode* CParse::Link(Name&& name, Value&& value, int tag, std::size_t nHash) {
  // Room first: when the node's strings cannot be made, ring and index stay
  // as they were (the room goes back with the arena's next reset).
  void* pRoom = m_arena.Allocate();
  if (tag == kUnindexed) {
    return ::new (pRoom) CPropertyNode(m_pHead, std::forward<Name>(name), std::forward<Value>(value));
  }
  m_index.Reserve();
  CPropertyNode* pNode = ::new (pRoom) CPropertyNode(m_pHead, std::forward<Name>(name), std::forward<Value>(value));
  m_index.Added(pNode, static_cast<unsigned char>(tag), nHash);
  return pNode;
}

inline int CParse::IndexedTag(std::string_view name, std::size_t& nHash) const {
  const unsigned char tag = detail::CPropertyIndex::TagOf(name);
  nHash = m_index.NeedsHash() ? detail::CPropertyIndex::HashOf(name) : 0;
  return m_index.Find(name, tag, nHash) == nullptr ? tag : kRefused;
}

}  // namespace wirekit
