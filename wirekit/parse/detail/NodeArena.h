// CNodeArena: the storage of the property nodes of one CParse. A message is
// mostly filled once and emptied whole, so its nodes are placed one after
// another in a few chunks instead of being allocated one by one, and all of
// them are given back at once when the message is emptied; the chunks stay
// for the next filling (a message decoded again and again allocates nothing
// once it has held its largest line) until the arena goes; the large ones
// then go back to the kept blocks of LargeBlocks.h. A node deleted
// on its own (by a class derived from CParse) gives its room back to the
// arena, which places the next node there.
//
// Every node room, here and in the heap blocks of CPropertyNode's operator
// new, is preceded by one word: the arena the room belongs to, or null for a
// heap block of its own. That word is how delete, given only the node, knows
// where to give the room back.
//
// Ownership: the arena owns its chunks; the nodes placed in them belong to
// the CParse, which destroys every one of them before it calls Reset or lets
// the arena go.
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <cstddef>
#include <cstring>

#include "wirekit/parse/PropertyNode.h"

namespace wirekit::detail {

// Rooms of kShortRoom bytes, from the same per-thread cache as the first
// chunk of every arena: a small message's text (PropertyText.h) takes one
// where its nodes would have taken a first chunk.
constexpr std::size_t kShortRoom = 1024;
void* TakeShortRoom();
void GiveShortRoom(void* p) noexcept;

class CNodeArena {
 public:
  // The room of one node with its word in front.
  static constexpr std::size_t kSlot = sizeof(void*) + sizeof(CPropertyNode);

  CNodeArena() = default;
  // Inline: most messages never take a chunk, and then nothing is called.
  ~CNodeArena() {
    if (m_pFirst != nullptr) {
      FreeChunks(m_pFirst);
    }
  }
  CNodeArena(const CNodeArena&) = delete;
  CNodeArena& operator=(const CNodeArena&) = delete;

  // The arena whose room pNode (made by new or placed by an arena) is, or
  // null for a heap block.
  static CNodeArena* OwnerOf(const void* pNode) {
    CNodeArena* pOwner = nullptr;
    std::memcpy(&pOwner, static_cast<const unsigned char*>(pNode) - sizeof pOwner, sizeof pOwner);
    return pOwner;
  }
  static void SetOwner(void* pNode, CNodeArena* pOwner) {
    std::memcpy(static_cast<unsigned char*>(pNode) - sizeof pOwner, &pOwner, sizeof pOwner);
  }

  // Room for one CPropertyNode, valid until it is given back or until Reset
  // or the arena's end.
  void* Allocate() {
    if (m_pReleased != nullptr) {
      void* p = m_pReleased;
      std::memcpy(&m_pReleased, p, sizeof m_pReleased);
      return p;  // its word names this arena still
    }
    if (m_pFree == m_pEnd) {
      NextChunk();
    }
    void* p = m_pFree + sizeof(void*);
    m_pFree += kSlot;
    SetOwner(p, this);
    return p;
  }
  // The room of a destroyed node, given back on its own.
  void Release(void* pNode) noexcept {
    std::memcpy(pNode, &m_pReleased, sizeof m_pReleased);
    m_pReleased = pNode;
  }
  // Every node placed here has been destroyed: the room is used again, from
  // the first chunk on.
  void Reset();
  // The same, and the chunks go too.
  void Release();

 private:
  struct Chunk;

  // Moves on to the next chunk kept from an earlier filling, or adds one.
  void NextChunk();
  static void FreeChunks(Chunk* pChunk);

  Chunk* m_pFirst = nullptr;    // each chunk links to the one made after it
  Chunk* m_pCurrent = nullptr;  // the chunk being filled
  unsigned char* m_pFree = nullptr;
  unsigned char* m_pEnd = nullptr;
  void* m_pReleased = nullptr;  // rooms given back, each linking to the next
};

}  // namespace wirekit::detail
