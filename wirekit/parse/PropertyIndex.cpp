#include "wirekit/parse/PropertyIndex.h"

#include <functional>

namespace wirekit::detail {

namespace {

// Names are short and often of equal length: compared in place, as a call
// to memcmp costs more than the few bytes it would compare.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

std::size_t HashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

CPropertyNode* CPropertyIndex::Find(const CPropertyNode* pHead, std::string_view name) const {
  if (m_nSlots == 0) {
    for (CPropertyNode* pNode = pHead->m_pNext; pNode != pHead; pNode = pNode->m_pNext) {
      if (SameName(pNode->m_strName.View(), name)) {
        return pNode;
      }
    }
    return nullptr;
  }
  const std::size_t nHash = HashOf(name);
  const std::size_t mask = m_nSlots - 1;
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

void CPropertyIndex::Added(const CPropertyNode* pHead, CPropertyNode* pNode) {
  ++m_nCount;
  if (m_nCount <= kWalkLimit) {
    return;
  }
  if (m_nSlots == 0) {
    // The ring just outgrew a walk: index every node, the new one included.
    m_nSlots = 64;
    m_pSlots = std::make_unique<Slot[]>(m_nSlots);
    for (CPropertyNode* p = pHead->m_pNext; p != pHead; p = p->m_pNext) {
      Insert(p);
    }
    return;
  }
  if (m_nCount * 2 > m_nSlots) {
    Grow();
  }
  Insert(pNode);
}

void CPropertyIndex::Insert(CPropertyNode* pNode) {
  const std::size_t nHash = HashOf(pNode->m_strName.View());
  const std::size_t mask = m_nSlots - 1;
  std::size_t i = nHash & mask;
  while (m_pSlots[i].pNode != nullptr) {
    i = (i + 1) & mask;
  }
  m_pSlots[i] = Slot{nHash, pNode};
}

void CPropertyIndex::Grow() {
  const std::size_t nOld = m_nSlots;
  std::unique_ptr<Slot[]> pOld = std::move(m_pSlots);
  m_nSlots = nOld * 2;
  m_pSlots = std::make_unique<Slot[]>(m_nSlots);
  const std::size_t mask = m_nSlots - 1;
  for (std::size_t j = 0; j < nOld; ++j) {
    if (pOld[j].pNode != nullptr) {
      std::size_t i = pOld[j].nHash & mask;
      while (m_pSlots[i].pNode != nullptr) {
        i = (i + 1) & mask;
      }
      m_pSlots[i] = pOld[j];
    }
  }
}

void CPropertyIndex::Clear() {
  m_nCount = 0;
  m_pSlots.reset();
  m_nSlots = 0;
}

}  // namespace wirekit::detail
