// CPropertyText: the properties of a small message kept as the text of its
// line, " name value" after " name value", instead of as nodes. Most
// messages are small and are either filled and encoded, or decoded and read;
// neither needs a ring. Kept as text, a set property costs a short copy of
// its name and its value written in place instead of a node with two
// strings, a decoded line is one copy, and a line is encoded in one copy.
// The CParse that holds one makes the nodes from it
// (CParse::MakeNodes) when the message outgrows it or when its ring is
// asked for; only an object of CParse itself, whose ring nothing else can
// reach, is ever held this way.
//
// The properties are unique by name, in the order they were added or read;
// at most kMaxPieces of them within kMaxBytes of text.
//
// Owned by its CParse. Distinct objects: safe. Shared objects: unsafe; const
// members may run concurrently with each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "wirekit/parse/detail/NodeArena.h"
#include "wirekit/parse/detail/PropertyIndex.h"
#include "wirekit/parse/detail/ShortCopy.h"

namespace wirekit::detail {

class CPropertyText {
 public:
  static constexpr std::size_t kMaxPieces = CPropertyIndex::kShort;
  static constexpr std::size_t kMaxBytes = kShortRoom;
  static constexpr std::size_t kNone = CPropertyIndex::kNone;

  CPropertyText() = default;
  ~CPropertyText() {
    if (m_pRoom != nullptr) {
      GiveShortRoom(m_pRoom);
    }
  }
  CPropertyText(const CPropertyText&) = delete;
  CPropertyText& operator=(const CPropertyText&) = delete;

  // 0 when the message's properties are its nodes (or it has none).
  std::size_t Count() const { return m_nCount; }
  std::string_view Name(std::size_t i) const { return At(m_names[i]); }
  std::string_view Value(std::size_t i) const { return At(m_values[i]); }
  // Whether the text is exactly the properties as the line writes them,
  // " name value" each (a decoded line may hold a repeated name that was not
  // taken, or another byte than a space before a name); Text() is then that.
  bool IsWhole() const { return m_bWhole && m_nCount != 0; }
  std::string_view Text() const { return std::string_view(m_pRoom, m_nSize); }

  // The position of the property named name, or kNone.
  std::size_t Find(std::string_view name) const {
    return name.empty() ? kNone : FindTagged(name, CPropertyIndex::TagOf(name));
  }

  enum class Added { kYes, kRefused, kFull };
  // Adds a property at the end, its value the bytes that write(char* out)
  // writes at out (at most nMaxValue, returning their end): a setter's
  // value is made where it is kept. kRefused when the name is empty or
  // there already, kFull (nothing changed) when nMaxValue bytes would not
  // fit. Inline, since the compiler would otherwise call it from the
  // setters' one place.
  template <typename Write>
  [[gnu::always_inline]] Added AppendWritten(std::string_view name, std::size_t nMaxValue, Write write) {
    if (name.empty()) {
      return Added::kRefused;
    }
    if (m_nCount == 0) {
      Restart(m_pRoom);
    }
    const unsigned char tag = CPropertyIndex::TagOf(name);
    if (FindTagged(name, tag) != kNone) {
      return Added::kRefused;
    }
    const std::size_t at = m_nSize;
    if (m_nCount == kMaxPieces || name.size() + nMaxValue + 2 > kMaxBytes - at) {
      return Added::kFull;
    }
    if (m_pRoom == nullptr) {
      m_pRoom = static_cast<char*>(TakeShortRoom());
    }
    char* p = m_pRoom + at;
    *p++ = ' ';
    p = Put(name, p);
    *p++ = ' ';
    const std::size_t valueAt = static_cast<std::size_t>(p - m_pRoom);
    const std::size_t valueSize = static_cast<std::size_t>(write(p) - p);
    m_pBase = m_pRoom;
    m_nSize = static_cast<std::uint16_t>(valueAt + valueSize);
    Place(Span{static_cast<std::uint16_t>(at + 1), static_cast<std::uint16_t>(name.size())},
          Span{static_cast<std::uint16_t>(valueAt), static_cast<std::uint16_t>(valueSize)}, tag);
    return Added::kYes;
  }

  // Starts reading a line whose pieces lie in the caller's text from pBase
  // on (the space before the first name); they are read from there until
  // Keep.
  void StartReading(const char* pBase) { Restart(pBase); }
  // A property read from the line, unless its name is there already;
  // requires Count() < kMaxPieces and both pieces within kMaxBytes of the
  // base.
  void Read(std::string_view name, std::string_view value) {
    const unsigned char tag = CPropertyIndex::TagOf(name);
    if (FindTagged(name, tag) != kNone) {
      m_bWhole = false;
      return;
    }
    if (name.data()[-1] != ' ') {
      m_bWhole = false;
    }
    Place(SpanOf(name), SpanOf(value), tag);
  }
  // Copies the first nBytes (at most kMaxBytes) of the caller's text (every
  // piece read lies there) into its own room, which the pieces are read
  // from from now on.
  void Keep(std::size_t nBytes) {
    if (m_pRoom == nullptr) {
      try {
        m_pRoom = static_cast<char*>(TakeShortRoom());
      } catch (...) {
        m_nCount = 0;  // the caller's text goes: no piece may point into it
        throw;
      }
    }
    std::memcpy(m_pRoom, m_pBase, nBytes);
    m_pBase = m_pRoom;
    m_nSize = static_cast<std::uint16_t>(nBytes);
  }
  // No property is held any more; Name and Value still read what was there
  // until the next AppendWritten or StartReading.
  void Clear() { m_nCount = 0; }

 private:
  struct Span {
    std::uint16_t nOffset;
    std::uint16_t nLength;
  };
  static_assert(2 * kMaxBytes <= 0xFFFF, "offsets and lengths must fit a span");
  // No property, an empty text, pieces read from pBase.
  void Restart(const char* pBase) {
    m_pBase = pBase;
    m_nSize = 0;
    m_nCount = 0;
    m_nTagBits = 0;
    m_bWhole = true;
  }
  void Place(Span name, Span value, unsigned char tag) {
    m_names[m_nCount] = name;
    m_values[m_nCount] = value;
    m_tags[m_nCount] = tag;
    m_nTagBits |= CPropertyIndex::TagBit(tag);
    ++m_nCount;
  }
  std::size_t FindTagged(std::string_view name, unsigned char tag) const {
    return CPropertyIndex::FindTagged(m_tags.data(), m_nCount, m_nTagBits, name, tag,
                                      [this](std::size_t i) { return Name(i); });
  }
  Span SpanOf(std::string_view piece) const {
    return Span{static_cast<std::uint16_t>(piece.data() - m_pBase), static_cast<std::uint16_t>(piece.size())};
  }
  std::string_view At(Span span) const { return std::string_view(m_pBase + span.nOffset, span.nLength); }

  // Taken at the first property, kept until the object goes.
  char* m_pRoom = nullptr;
  const char* m_pBase = nullptr;
  std::uint16_t m_nSize = 0;
  std::size_t m_nCount = 0;
  std::array<Span, kMaxPieces> m_names;  // read only below the count
  std::array<Span, kMaxPieces> m_values;
  std::array<unsigned char, kMaxPieces> m_tags{};
  std::uint64_t m_nTagBits = 0;
  bool m_bWhole = true;
};

}  // namespace wirekit::detail
