// CScratchText: room for the intermediate text of one operation (a line
// being nested, a value being read as a message). Texts of ordinary messages
// fit on the stack; only longer ones cost a heap allocation.
//
// Ownership: owns its heap block, if any. Distinct objects: safe. Shared
// objects: unsafe.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace wirekit::detail {

class CScratchText {
 public:
  // Room for the texts of ordinary messages, or for nSize bytes; not
  // initialised.
  CScratchText() = default;
  explicit CScratchText(std::size_t nSize) { Reserve(nSize); }
  CScratchText(const CScratchText&) = delete;
  CScratchText& operator=(const CScratchText&) = delete;

  char* Data() { return m_pHeap != nullptr ? m_pHeap.get() : m_inline.data(); }
  std::size_t Room() const { return m_nRoom; }
  // Room for nSize bytes at least; what the room held is lost.
  void Reserve(std::size_t nSize) {
    if (nSize > m_nRoom) {
      m_pHeap = std::make_unique_for_overwrite<char[]>(nSize);
      m_nRoom = nSize;
    }
  }

 private:
  static constexpr std::size_t kInline = 512;

  std::array<char, kInline> m_inline;
  std::unique_ptr<char[]> m_pHeap;
  std::size_t m_nRoom = kInline;
};

}  // namespace wirekit::detail
