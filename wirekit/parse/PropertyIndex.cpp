/*
 * Stores and finds nodes by linear probing once a ring outgrows the short array. Only
 * ReserveHashed grows the table, ahead of Added; Insert and Place take a free slot for granted.
 */
#include "wirekit/parse/PropertyIndex.h"

#include <functional>

namespace wirekit::detail {

namespace {

std::size_t HashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

CPropertyNode* CPropertyIndex::FindHashed(std::string_view name) const {
  const std::size_t nHash = HashOf(name);
  const std::size_t mask = m_nSlots - 1;
  // Ends because half the slots stay free; nodes are never removed singly, so a free slot proves
  // absence.
  for (std::size_t i = nHash & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_pSlots[i];
    if (slot.pNode == nullptr) {
      return nullptr;
    }
    if (slot.nHash == nHash && SameName(slot.pNode->m_strName.View(), name)) {
      return slot.pNode;
    }
  }
}

void CPropertyIndex::ReserveHashed() {
  // A new table is filled aside first: a failed allocation leaves the
  // index as it was.
  const std::size_t nSlots = m_nSlots == 0 ? 64 : m_nSlots * 2;
  // With 64 slots, a count of 31 still fits (64 <= 64); 32 doubles the table to 128.
  if (m_nSlots != 0 && (m_nCount + 1) * 2 <= m_nSlots) {
    return;
  }
  std::unique_ptr<Slot[]> pOld = std::make_unique<Slot[]>(nSlots);
  pOld.swap(m_pSlots);
  const std::size_t nOld = m_nSlots;
  m_nSlots = nSlots;
  if (nOld == 0) {
    // The ring outgrows the short array: the table takes every node.
    for (CPropertyNode* pNode : m_apShort) {
      Insert(pNode);
    }
    return;
  }
  for (std::size_t j = 0; j < nOld; ++j) {
    // The stored hash is reused under the wider mask, without reading names again.
    if (pOld[j].pNode != nullptr) {
      Place(pOld[j]);
    }
  }
}

void CPropertyIndex::Insert(CPropertyNode* pNode) noexcept { Place(Slot{HashOf(pNode->m_strName.View()), pNode}); }

void CPropertyIndex::Place(Slot slot) noexcept {
  const std::size_t mask = m_nSlots - 1;
  std::size_t i = slot.nHash & mask;
  while (m_pSlots[i].pNode != nullptr) {
    i = (i + 1) & mask;
  }
  m_pSlots[i] = slot;
}

// Stale m_apShort pointers remain, but lookups stop at the zero count.
void CPropertyIndex::Clear() {
  m_nCount = 0;
  m_tags.fill(0);
  m_nTagBits = 0;
  m_pSlots.reset();
  m_nSlots = 0;
}

}  // namespace wirekit::detail
