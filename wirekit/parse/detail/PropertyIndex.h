// CPropertyIndex: finds a property of a CParse ring by name without walking
// the ring. The first few nodes are kept in a short array with a one-byte tag
// of each name, matched eight tags at a time, so that a lookup in an ordinary
// message compares about one name. Beyond that size an open-addressing table
// of (hash, node) slots takes over, so that filling a message stays linear
// in its size. The table is addressed by the high bits of the hash, so its
// slots lie in the order of their hashes: growing it moves them in one
// forward pass over the old table and one over the new, and never scatters
// them. Names are read from the nodes themselves; the index copies no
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
#include <string_view>
#include <utility>

#include "wirekit/parse/PropertyNode.h"
#include "wirekit/parse/detail/WordMatch.h"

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

  // The table's hash of a name: a few multiplications of its first and
  // last words (names are short), mixed so that the high bits depend on
  // every byte.
  static std::size_t HashOf(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n > 16) {
      return HashLong(name);
    }
    if (n >= 8) {
      a = LoadWord(p);
      b = LoadWord(p + n - 8);
    } else if (n >= 4) {
      a = Load4(p);
      b = Load4(p + n - 4);
    } else if (n > 0) {
      a = static_cast<unsigned char>(p[0]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    return Mix(a ^ kSeed0, b ^ kSeed1 ^ n);
  }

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

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Of the first count names, tagged with tags (one byte each, readable in
  // whole words of eight) and whose TagBits are tagBits, the position of
  // the one that equals name (its tag is tag), or kNone. nameAt(i) gives
  // the i-th name.
  template <typename NameAt>
  static std::size_t FindTagged(const unsigned char* tags, std::size_t count, std::uint64_t tagBits,
                                std::string_view name, unsigned char tag, NameAt&& nameAt) {
    if ((tagBits & TagBit(tag)) == 0) {
      return kNone;
    }
    for (std::size_t first = 0; first < count; first += 8) {
      std::uint64_t match = MatchingBytes(LoadWord(tags + first), tag);
      while (match != 0) {
        const std::size_t i = first + FirstMatch(match);
        if (i >= count) {
          break;  // a tag beyond the count
        }
        if (SameName(nameAt(i), name)) {
          return i;
        }
        match = DropFirstMatch(match);
      }
    }
    return kNone;
  }

  // How many nodes the short array holds, before the table takes over.
  static constexpr std::size_t kShort = 16;

  // The node whose name equals name (every byte, case-sensitive), or null.
  CPropertyNode* Find(std::string_view name) const {
    if (name.empty()) {
      return nullptr;  // no node has an empty name
    }
    return Find(name, TagOf(name));
  }
  // The same for a name that is not empty, whose tag is tag.
  CPropertyNode* Find(std::string_view name, unsigned char tag) const {
    return m_slots.Size() == 0 ? FindShort(name, tag) : FindHashed(name, HashOf(name));
  }
  // The same, whose hash is known as well.
  CPropertyNode* Find(std::string_view name, unsigned char tag, std::size_t nHash) const {
    return m_slots.Size() == 0 ? FindShort(name, tag) : FindHashed(name, nHash);
  }
  // Whether the find before an add needs the name's hash: the table holds
  // the nodes, or will from the next add on.
  bool NeedsHash() const { return m_nCount >= kShort; }
  std::size_t Count() const { return m_nCount; }
  // Starts loading the slot where a lookup of a name of this hash begins,
  // for a caller that knows its next names ahead.
  void Prefetch(std::size_t nHash) const {
    if (m_slots.Size() != 0) {
      __builtin_prefetch(&m_slots[nHash >> m_nShift]);
    }
  }
  // Makes room for one more node, so that the Added after it cannot fail.
  void Reserve() {
    if (WouldGrow()) {
      ReserveHashed(m_slots.Size() == 0 ? 64 : m_slots.Size() * 2);
    }
  }
  // Whether the next Reserve grows the table.
  bool WouldGrow() const { return m_nCount >= kShort && (m_nCount + 1) * 4 > m_slots.Size() * 3; }
  // Grows the table at once to the size that nExpected nodes need, for a
  // caller that can tell how many will come: no table of a size between is
  // made and filled. When nLikely (a bolder guess) would fill the table of
  // the last filling, that one is taken.
  void ReserveFor(std::size_t nExpected, std::size_t nLikely) {
    std::size_t nSlots = m_slots.Size() == 0 ? 64 : m_slots.Size() * 2;
    while (nSlots * 3 < 4 * nExpected) {
      nSlots *= 2;
    }
    if (m_spare.Size() > nSlots && m_spare.Size() >= 2 * nLikely && m_spare.Size() <= 8 * nLikely) {
      nSlots = m_spare.Size();
    }
    ReserveHashed(nSlots);
  }
  // pNode, named already (its name's tag is tag, its hash nHash when
  // NeedsHash()), was just linked in at the end of the ring.
  void Added(CPropertyNode* pNode, unsigned char tag, std::size_t nHash) noexcept {
    if (m_nCount < kShort) {
      m_apShort[m_nCount] = pNode;
      m_tags[m_nCount] = tag;
      m_nTagBits |= TagBit(tag);
    }
    if (m_slots.Size() != 0) {
      Place(Slot{nHash, pNode});
    }
    ++m_nCount;
  }
  void Added(CPropertyNode* pNode, unsigned char tag) noexcept {
    Added(pNode, tag, m_slots.Size() != 0 ? HashOf(pNode->m_strName.View()) : 0);
  }
  // The ring lost every property. The table stays (emptied) for the next
  // filling of the same size.
  void Clear();
  // The same, and the table goes too.
  void Release();

 private:
  struct Slot {
    std::size_t nHash;
    CPropertyNode* pNode;  // null: free
  };
  // The slots of a table, all free when made. A large table is a large
  // block (kept for the next table of its size when it goes), a small one
  // comes from the heap.
  class CTable {
   public:
    CTable() = default;
    explicit CTable(std::size_t nSlots);
    ~CTable() {
      if (m_p != nullptr) {
        Free();  // most messages never make a table: nothing is called
      }
    }
    CTable(CTable&& other) noexcept
        : m_p(std::exchange(other.m_p, nullptr)), m_nSlots(std::exchange(other.m_nSlots, 0)) {}
    CTable& operator=(CTable&& other) noexcept {
      if (this != &other) {
        Free();
        m_p = std::exchange(other.m_p, nullptr);
        m_nSlots = std::exchange(other.m_nSlots, 0);
      }
      return *this;
    }
    Slot* Get() const { return m_p; }
    // 0 for a table that holds none (made empty, or moved from).
    std::size_t Size() const { return m_nSlots; }
    Slot& operator[](std::size_t i) const { return m_p[i]; }
    void Swap(CTable& other) noexcept {
      std::swap(m_p, other.m_p);
      std::swap(m_nSlots, other.m_nSlots);
    }

   private:
    void Free() noexcept;
    Slot* m_p = nullptr;
    std::size_t m_nSlots = 0;
  };

  static constexpr std::uint64_t kSeed0 = 0xa0761d6478bd642f;
  static constexpr std::uint64_t kSeed1 = 0xe7037ed1a0b428db;
  // The two halves of the full product, folded: every bit of either factor
  // reaches the high bits.
  static std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  static std::size_t HashLong(std::string_view name);

  CPropertyNode* FindShort(std::string_view name, unsigned char tag) const {
    const std::size_t i = FindTagged(m_tags.data(), m_nCount, m_nTagBits, name, tag,
                                     [this](std::size_t k) { return m_apShort[k]->m_strName.View(); });
    return i == kNone ? nullptr : m_apShort[i];
  }
  CPropertyNode* FindHashed(std::string_view name, std::size_t nHash) const {
    const std::size_t mask = m_slots.Size() - 1;
    for (std::size_t i = nHash >> m_nShift;; i = (i + 1) & mask) {
      const Slot& slot = m_slots[i];
      if (slot.pNode == nullptr) {
        return nullptr;
      }
      if (slot.nHash == nHash && SameName(slot.pNode->m_strName.View(), name)) {
        return slot.pNode;
      }
    }
  }
  void ReserveHashed(std::size_t nSlots);
  void Place(Slot slot) noexcept {
    const std::size_t mask = m_slots.Size() - 1;
    std::size_t i = slot.nHash >> m_nShift;
    while (m_slots[i].pNode != nullptr) {
      i = (i + 1) & mask;
    }
    m_slots[i] = slot;
  }

  std::size_t m_nCount = 0;
  // The first kShort nodes in ring order, and the tags of their names (zero
  // beyond the count).
  std::array<CPropertyNode*, kShort> m_apShort;
  std::array<unsigned char, kShort> m_tags{};
  std::uint64_t m_nTagBits = 0;  // the TagBit of every tag there
  // Empty while m_nCount <= kShort; then a power of two of slots, at most
  // three quarters of them used, holding every node. (The runs a lookup
  // scans stay short at that load, and a long line's table takes half the
  // memory it would at half load.)
  CTable m_slots;
  unsigned m_nShift = 64;  // a hash's slot is its top log2(slot count) bits
  // The table of the last filling, emptied, while the index is short.
  CTable m_spare;
};

}  // namespace wirekit::detail
