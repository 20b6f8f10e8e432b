#include "wirekit/parse/detail/PropertyIndex.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "wirekit/parse/detail/LargeBlocks.h"

namespace wirekit::detail {

CPropertyIndex::CTable::CTable(std::size_t nSlots) : m_nSlots(nSlots) {
  const std::size_t nBytes = nSlots * sizeof(Slot);
  if (nBytes < kMinBlock) {
    m_p = new Slot[nSlots]();
    return;
  }
  const LargeBlock block = TakeLargeBlock(nBytes, true);
  if (!block.bZeroed) {
    std::memset(block.p, 0, nBytes);
  }
  m_p = static_cast<Slot*>(block.p);
}

void CPropertyIndex::CTable::Free() noexcept {
  if (m_p == nullptr) {
    return;
  }
  const std::size_t nBytes = m_nSlots * sizeof(Slot);
  if (nBytes < kMinBlock) {
    delete[] m_p;
  } else {
    GiveLargeBlock(m_p, nBytes);
  }
  m_p = nullptr;
}

std::size_t CPropertyIndex::HashLong(std::string_view name) {
  const char* p = name.data();
  const std::size_t n = name.size();
  std::uint64_t h = kSeed1 ^ n;
  std::size_t i = 0;
  for (; n - i > 16; i += 16) {
    h = Mix(LoadWord(p + i) ^ kSeed0, LoadWord(p + i + 8) ^ h);
  }
  return Mix(LoadWord(p + n - 16) ^ kSeed0, LoadWord(p + n - 8) ^ h ^ kSeed1);
}

void CPropertyIndex::ReserveHashed(std::size_t nSlots) {
  // A new table is filled aside first: a failed allocation leaves the
  // index as it was.
  CTable old;
  if (m_spare.Size() == nSlots) {
    old = std::move(m_spare);  // emptied already
  } else {
    old = CTable(nSlots);
  }
  old.Swap(m_slots);
  const std::size_t nOld = old.Size();
  m_nShift = static_cast<unsigned>(64 - std::countr_zero(nSlots));
  if (nOld == 0) {
    // The ring outgrows the short array: the table takes every node.
    for (CPropertyNode* pNode : m_apShort) {
      Place(Slot{HashOf(pNode->m_strName.View()), pNode});
    }
    return;
  }
  // In slot order, which is hash order but for a run that wrapped around
  // the end: its slots go first, so that every slot lands after the ones
  // of smaller hashes and the pass writes forward.
  std::size_t start = 0;
  while (start < nOld && old[start].pNode != nullptr) {
    ++start;
  }
  for (std::size_t k = 0; k < nOld; ++k) {
    const Slot& slot = old[(start + k) & (nOld - 1)];
    if (slot.pNode != nullptr) {
      Place(slot);
    }
  }
}

void CPropertyIndex::Clear() {
  if (m_slots.Size() != 0) {
    // Emptying costs about what the filling did: the table is no more than
    // eight times the size its nodes need.
    std::fill_n(m_slots.Get(), m_slots.Size(), Slot{0, nullptr});
    m_spare = std::move(m_slots);
  }
  m_nCount = 0;
  m_tags.fill(0);
  m_nTagBits = 0;
  m_nShift = 64;
}

void CPropertyIndex::Release() {
  Clear();
  m_spare = CTable();
}

}  // namespace wirekit::detail
