// CNodeArena: the storage of the property nodes of one CParse. A message is
// filled once and emptied whole, so its nodes are placed one after another
// in a few chunks instead of being allocated one by one, and all of them
// are given back at once when the message is emptied.
//
// Ownership: the arena owns its chunks; the nodes placed in them belong to
// the CParse, which destroys every one of them before it calls Reset or lets
// the arena go.
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <cstddef>

#include "wirekit/parse/PropertyNode.h"

namespace wirekit::detail {

class CNodeArena {
 public:
  CNodeArena() = default;
  ~CNodeArena();
  CNodeArena(const CNodeArena&) = delete;
  CNodeArena& operator=(const CNodeArena&) = delete;

  // Room for one CPropertyNode, valid until Reset or the arena's end.
  void* Allocate() {
    if (m_pFree == m_pEnd) {
      AddChunk();
    }
    void* p = m_pFree;
    m_pFree += sizeof(CPropertyNode);
    return p;
  }
  // Every node placed here has been destroyed: the room is used again. The
  // newest chunk, the largest, is kept, so that a message refilled to the
  // same size allocates nothing.
  void Reset();

 private:
  struct Chunk;

  void AddChunk();
  static void FreeChunks(Chunk* pChunk);

  Chunk* m_pChunk = nullptr;  // the newest; each chunk links to the one before
  unsigned char* m_pFree = nullptr;
  unsigned char* m_pEnd = nullptr;
};

}  // namespace wirekit::detail
