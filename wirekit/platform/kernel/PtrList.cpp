/*
 * Keeps pointers in a doubly linked list whose nodes come from a free chain instead of one
 * allocation each. Adding takes a node through NewNode and removing hands it back through
 * FreeNode, so the count changes in those two places only. Head and tail are either both null or
 * both set. The pointers are stored and returned but not deleted, so the objects stay in the
 * caller's charge.
 */
#include "wirekit/platform/kernel/PtrList.h"

#include <algorithm>

namespace wirekit {

// At least 1: an empty block would leave the free chain null when NewNode reads from it.
CPtrList::CPtrList(int nBlockSize) : m_nBlockSize(std::max(nBlockSize, 1)) {}

CPtrList::~CPtrList() = default;

CPtrList::Node* CPtrList::NewNode(Node* pPrev, Node* pNext) {
  if (m_pFree == nullptr) {
    // Nodes come in blocks; a block stays until the list goes, and its
    // nodes are recycled through the free chain.
    m_blocks.emplace_back(static_cast<std::size_t>(m_nBlockSize));
    for (Node& node : m_blocks.back()) {
      node.pNext = m_pFree;
      m_pFree = &node;
    }
  }
  Node* node = m_pFree;
  m_pFree = node->pNext;
  node->pPrev = pPrev;
  node->pNext = pNext;
  node->data = nullptr;
  ++m_nCount;
  return node;
}

void CPtrList::FreeNode(Node* pNode) {
  pNode->pNext = m_pFree;
  m_pFree = pNode;
  --m_nCount;
}

void CPtrList::AddTail(void* p) {
  Node* node = NewNode(m_pTail, nullptr);
  node->data = p;
  if (m_pTail != nullptr) {
    m_pTail->pNext = node;
  } else {
    m_pHead = node;
  }
  m_pTail = node;
}

void CPtrList::AddHead(void* p) {
  Node* node = NewNode(nullptr, m_pHead);
  node->data = p;
  if (m_pHead != nullptr) {
    m_pHead->pPrev = node;
  } else {
    m_pTail = node;
  }
  m_pHead = node;
}

void* CPtrList::RemoveHead() {
  Node* node = m_pHead;
  void* data = node->data;
  // FreeNode overwrites pNext, so the new head has to be read first.
  m_pHead = node->pNext;
  if (m_pHead != nullptr) {
    m_pHead->pPrev = nullptr;
  } else {
    m_pTail = nullptr;
  }
  FreeNode(node);
  return data;
}

void* CPtrList::RemoveTail() {
  Node* node = m_pTail;
  void* data = node->data;
  m_pTail = node->pPrev;
  if (m_pTail != nullptr) {
    m_pTail->pNext = nullptr;
  } else {
    m_pHead = nullptr;
  }
  FreeNode(node);
  return data;
}

void* CPtrList::GetHead() const { return m_pHead->data; }

void* CPtrList::GetTail() const { return m_pTail->data; }

void CPtrList::RemoveAll() {
  while (m_pHead != nullptr) {
    RemoveHead();
  }
}

}  // namespace wirekit
