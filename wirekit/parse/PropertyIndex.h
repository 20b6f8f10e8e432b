// CPropertyIndex: finds a property of a CParse ring by name without walking
// the ring. The first few nodes are kept in a short array with a one-byte tag
// of each name, matched eight tags at a time, so that a lookup in an ordinary
// message compares about one name. Beyond that size an open-addressing table
// of (hash, node) slots takes over, so that filling a message stays linear
// in its size. Names are read from the nodes themselves; the index copies no
// string. It answers exactly as a walk of the ring in insertion order would,
// provided the ring changes only through Added and Clear and no node's name
// changes (names in a ring are unique, so the first match is the only one).
//
// The lookups of ordinary messages are defined here, so that they are
// compiled into their callers: a message of ten properties makes dozens.
//
// Owned by the CParse whose ring it indexes; it owns no node.
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "wirekit/parse/PropertyNode.h"
#include "wirekit/parse/WordMatch.h"

namespace wirekit::detail {

class CPropertyIndex {
 public:
  CPropertyIndex() = default;
  CPropertyIndex(const CPropertyIndex&) = delete;
  CPropertyIndex& operator=(const CPropertyIndex&) = delete;

  // A one-byte digest of a name (not empty), from the bytes that most often
  // tell the names of one message apart. Computed once by a caller that
  // looks a name up and then adds it.
  static unsigned char TagOf(std::string_view name) {
    return static_cast<unsigned char>(name.size() * 29 + static_cast<unsigned char>(name.front()) * 7 +
                                      static_cast<unsigned char>(name.back()));
  }

  // The node whose name equals name (every byte, case-sensitive), or null.
  CPropertyNode* Find(std::string_view name) const {
    if (name.empty()) {
      return nullptr;  // no node has an empty name
    }
    return Find(name, TagOf(name));
  }
  // The same for a name that is not empty, whose tag is tag.
  CPropertyNode* Find(std::string_view name, unsigned char tag) const {
    return m_nSlots == 0 ? FindShort(name, tag) : FindHashed(name);
  }
  // Makes room for one more node, so that the Added after it cannot fail.
  void Reserve() {
    if (m_nCount >= kShort) {
      ReserveHashed();
    }
  }
  // pNode, named already (its name's tag is tag), was just linked in at the
  // end of the ring.
  void Added(CPropertyNode* pNode, unsigned char tag) noexcept {
    if (m_nCount < kShort) {
      m_apShort[m_nCount] = pNode;
      m_tags[m_nCount] = tag;
      m_nTagBits |= TagBit(tag);
    }
    if (m_nSlots != 0) {
      Insert(pNode);
    }
    ++m_nCount;
  }
  // The ring lost every property (or is gone).
  void Clear();

 private:
  static constexpr std::size_t kShort = 16;

  struct Slot {
    std::size_t nHash;
    CPropertyNode* pNode;  // null: free
  };

  // Names are short: compared with a few loads of a fixed size (overlapping
  // when the size is not one of theirs), as a call to memcmp costs more
  // than the bytes it would compare.
  static bool SameName(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) {
      return false;
    }
    const char* p = a.data();
    const char* q = b.data();
    if (n > 16) {
      return std::memcmp(p, q, n) == 0;
    }
    if (n >= 8) {
      return LoadWord(p) == LoadWord(q) && LoadWord(p + n - 8) == LoadWord(q + n - 8);
    }
    if (n >= 4) {
      return Load4(p) == Load4(q) && Load4(p + n - 4) == Load4(q + n - 4);
    }
    return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
  }
  static std::uint32_t Load4(const char* p) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
  }

  // One of 64 bits for a tag: a name whose bit is clear is not there, and
  // most lookups of a name being added find it so.
  static std::uint64_t TagBit(unsigned char tag) { return std::uint64_t{1} << (tag & 63); }

  CPropertyNode* FindShort(std::string_view name, unsigned char tag) const {
    if ((m_nTagBits & TagBit(tag)) == 0) {
      return nullptr;
    }
    for (std::size_t first = 0; first < m_nCount; first += 8) {
      std::uint64_t match = MatchingBytes(LoadWord(m_tags.data() + first), tag);
      while (match != 0) {
        const std::size_t i = first + FirstMatch(match);
        if (i >= m_nCount) {
          break;  // a tag of a node not there (they are zero)
        }
        if (SameName(m_apShort[i]->m_strName.View(), name)) {
          return m_apShort[i];
        }
        match = DropFirstMatch(match);
      }
    }
    return nullptr;
  }
  CPropertyNode* FindHashed(std::string_view name) const;
  void ReserveHashed();
  void Insert(CPropertyNode* pNode) noexcept;
  void Place(Slot slot) noexcept;

  std::size_t m_nCount = 0;
  // The first kShort nodes in ring order, and the tags of their names (zero
  // beyond the count).
  std::array<CPropertyNode*, kShort> m_apShort;
  std::array<unsigned char, kShort> m_tags{};
  std::uint64_t m_nTagBits = 0;  // the TagBit of every tag there
  // Empty while m_nCount <= kShort; then a power of two of slots, at most
  // half of them used, holding every node.
  std::unique_ptr<Slot[]> m_pSlots;
  std::size_t m_nSlots = 0;
};

}  // namespace wirekit::detail
