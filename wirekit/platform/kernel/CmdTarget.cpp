/*
 * Answers runtime class queries and finds the handler for a command or message. Both jobs follow a
 * linked chain from the most derived class towards its base until a null link. A virtual getter
 * picks where the chain starts, so a derived class takes part by overriding it.
 */
#include "wirekit/platform/kernel/CmdTarget.h"

#include "wirekit/platform/kernel/detail/Callback.h"

namespace wirekit {

const CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), 0xFFFF, nullptr, nullptr};
const CRuntimeClass CCmdTarget::classCCmdTarget = {"CCmdTarget", sizeof(CCmdTarget), 0xFFFF, nullptr,
                                                   &CObject::classCObject};

CObject* CRuntimeClass::CreateObject() const {
  return m_pfnCreateObject != nullptr ? m_pfnCreateObject() : nullptr;
}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
  // Starts at the class itself, so a class counts as derived from itself; descriptors are compared
  // by address, not by name.
  for (const CRuntimeClass* p = this; p != nullptr; p = p->m_pBaseClass) {
    if (p == pBaseClass) {
      return TRUE;
    }
  }
  return FALSE;
}

const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }

BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const { return GetRuntimeClass()->IsDerivedFrom(pClass); }

const CRuntimeClass* CCmdTarget::GetRuntimeClass() const { return &classCCmdTarget; }

const MessageMap* CCmdTarget::GetThisMessageMap() {
  // The null base ends the walks in OnCmdMsg and DispatchMapMessage.
  static const MessageMap map{nullptr, {}};
  return &map;
}

const MessageMap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void*, void*) {
  for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
    for (const MessageMapEntry& e : map->entries) {
      // Both ends are inclusive: a range 1..100 takes 1 and 100 but not 101.
      if (e.kind == MessageKind::kCommandRange && e.code == static_cast<UINT>(nCode) && nID >= e.firstId &&
          nID <= e.lastId) {
        detail::RunCallback([&] { return e.thunk(this, nID, 0); });
        return TRUE;
      }
    }
  }
  return FALSE;
}

BOOL CCmdTarget::DispatchMapMessage(MessageKind kind, UINT message, WPARAM wParam, LPARAM lParam,
                                    LRESULT* pResult) {
  for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
    for (const MessageMapEntry& e : map->entries) {
      if (e.kind == kind && e.message == message) {
        const LRESULT r = detail::RunCallback([&] { return e.thunk(this, wParam, lParam); });
        // Without a matching entry *pResult is left unwritten, so callers must check the return
        // value first.
        if (pResult != nullptr) {
          *pResult = r;
        }
        return TRUE;
      }
    }
  }
  return FALSE;
}

}  // namespace wirekit
