// CPtrList: a list of untyped pointers, grown in blocks of nodes. Not safe
// for concurrent use by itself.
//
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <vector>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

class WIREKIT_API CPtrList {
 public:
  explicit CPtrList(int nBlockSize = 10);
  CPtrList(const CPtrList&) = delete;
  CPtrList& operator=(const CPtrList&) = delete;
  virtual ~CPtrList();

  int GetCount() const { return m_nCount; }
  int GetSize() const { return m_nCount; }
  BOOL IsEmpty() const { return m_nCount == 0 ? TRUE : FALSE; }
  int GetBlockSize() const { return m_nBlockSize; }

  void AddTail(void* p);
  void AddHead(void* p);
  // The list must not be empty.
  void* RemoveHead();
  void* RemoveTail();
  void* GetHead() const;
  void* GetTail() const;
  void RemoveAll();

 private:
  struct Node {
    Node* pNext;
    Node* pPrev;
    void* data;
  };
  Node* NewNode(Node* pPrev, Node* pNext);
  void FreeNode(Node* pNode);

  Node* m_pHead = nullptr;
  Node* m_pTail = nullptr;
  Node* m_pFree = nullptr;
  int m_nCount = 0;
  int m_nBlockSize;
  std::vector<std::vector<Node>> m_blocks;
};

}  // namespace wirekit
