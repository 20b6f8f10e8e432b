// Runtime classes and message maps.
//
// A message map is a static table per class, chained to its base class's
// table. Lookups walk a class's own entries before its base's. Three kinds
// of entries:
//   - thread messages, matched by message number alone;
//   - window messages, matched by number, for CWnd-derived classes;
//   - command ranges (WM_COMMAND with a code and an id range), reached only
//     through OnCmdMsg (command routing), never by a posted message.
//
//   const MessageMap* CMyThread::GetThisMessageMap() {
//     static const MessageMapEntry entries[] = {
//         OnThreadMessage<&CMyThread::OnStart>(WM_APP_START),
//         CommandRangeEntry<&CMyThread::OnCommandRange>(1, 100),
//     };
//     static const MessageMap map{CWinThread::GetThisMessageMap(), entries};
//     return &map;
//   }
//
// Distinct objects: safe. Shared objects: the tables are immutable.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/kernel/detail/MethodClass.h"

namespace wirekit {

class CObject;
class CCmdTarget;

struct WIREKIT_API CRuntimeClass {
  const char* m_lpszClassName;
  int m_nObjectSize;
  UINT m_wSchema;
  CObject* (*m_pfnCreateObject)();
  const CRuntimeClass* m_pBaseClass;

  // A new object of the class (owned by the caller), or null when the class
  // cannot be made dynamically.
  CObject* CreateObject() const;
  BOOL IsDerivedFrom(const CRuntimeClass* pBaseClass) const;
};

template <class T>
CObject* CreateRuntimeObject() {
  return new T;  // owned by whoever asked CreateObject
}

class WIREKIT_API CObject {
 public:
  static const CRuntimeClass classCObject;
  virtual ~CObject() = default;
  virtual const CRuntimeClass* GetRuntimeClass() const;
  BOOL IsKindOf(const CRuntimeClass* pClass) const;

 protected:
  CObject() = default;
};

using MessageThunk = LRESULT (*)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

enum class MessageKind : unsigned char { kThread, kWindow, kCommandRange };

struct MessageMapEntry {
  MessageKind kind;
  UINT message;
  UINT code;
  UINT firstId;
  UINT lastId;
  MessageThunk thunk;
};

struct MessageMap {
  const MessageMap* base;
  std::span<const MessageMapEntry> entries;
};

// A thread message handler: void Handler(WPARAM, LPARAM); the result of the
// handler is ignored.
template <auto Method>
constexpr MessageMapEntry OnThreadMessage(UINT message) {
  using T = typename detail::MethodClass<decltype(Method)>::type;
  return {MessageKind::kThread, message, 0, 0, 0, [](CCmdTarget* p, WPARAM w, LPARAM l) -> LRESULT {
            (static_cast<T*>(p)->*Method)(w, l);
            return 0;
          }};
}

// A window message handler: void Handler() or LRESULT Handler(WPARAM, LPARAM).
template <auto Method>
constexpr MessageMapEntry OnWindowMessage(UINT message) {
  using T = typename detail::MethodClass<decltype(Method)>::type;
  return {MessageKind::kWindow, message, 0, 0, 0, [](CCmdTarget* p, WPARAM w, LPARAM l) -> LRESULT {
            T* self = static_cast<T*>(p);
            if constexpr (std::is_invocable_v<decltype(Method), T*>) {
              (self->*Method)();
              return 0;
            } else {
              return static_cast<LRESULT>((self->*Method)(w, l));
            }
          }};
}

// A command range handler: void Handler(UINT nID), for WM_COMMAND with
// notification code `code` and ids firstId..lastId. (Named ...Entry, not
// On..., because handlers are commonly called OnCommandRange themselves and
// a member of that name would hide this template.)
template <auto Method>
constexpr MessageMapEntry CommandRangeEntry(UINT firstId, UINT lastId, UINT code = CN_COMMAND) {
  using T = typename detail::MethodClass<decltype(Method)>::type;
  return {MessageKind::kCommandRange, WM_COMMAND, code, firstId, lastId,
          [](CCmdTarget* p, WPARAM w, LPARAM) -> LRESULT {
            (static_cast<T*>(p)->*Method)(static_cast<UINT>(w));
            return 0;
          }};
}

class WIREKIT_API CCmdTarget : public CObject {
 public:
  static const CRuntimeClass classCCmdTarget;
  const CRuntimeClass* GetRuntimeClass() const override;

  static const MessageMap* GetThisMessageMap();
  virtual const MessageMap* GetMessageMap() const;

  // Command routing: runs the command-range entry that covers nID for
  // nCode, if any. TRUE when a handler ran.
  virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo);

  // Runs the first map entry of `kind` for `message` (own entries before the
  // base's). TRUE when one ran; its result goes to *pResult when given.
  BOOL DispatchMapMessage(MessageKind kind, UINT message, WPARAM wParam, LPARAM lParam,
                          LRESULT* pResult = nullptr);
};

}  // namespace wirekit
