// CGenericWnd: a window that registers its own class (a name and a
// background colour chosen by the caller) and creates itself from it in one
// call. It can make and hold a font, and destroys its window when asked to
// close; the object stays and may create a window again.
//
// Ownership: the object owns m_hFont (released by the next SetFont and by
// the destructor) and, through CWnd, its window. The class brush belongs to
// the class once registered; a brush whose registration was refused (the
// name is taken) is released at once, since nothing can paint with it.
//
// Exceptions: a handler of the window's message map must not throw. One that
// does ends the process at once (std::terminate, after a line on stderr that
// names the exception): the library neither carries it through its own loops
// nor swallows it.
//
// Distinct objects: safe. Shared objects: use on the thread that created
// the window; WM_CLOSE and the window's other messages run on that thread.
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/window/Wnd.h"

namespace wirekit {

class WIREKIT_API CGenericWnd : public CWnd {
 public:
  CGenericWnd() = default;
  ~CGenericWnd() override;

  static const MessageMap* GetThisMessageMap();
  const MessageMap* GetMessageMap() const override;

  // 1 when the object has a window afterwards, else 0 (unknown class,
  // invalid parent, refused by the platform). An object that already has a
  // window keeps it, makes no other, and gets 1. pRect (left, top, right,
  // bottom) gives position and size; null: all 0.
  virtual int Create(CString strWindowName, CString strClassName, DWORD dwStyle, DWORD dwExStyle, COLORREF crBackground,
                     LPCRECT pRect, CWnd* pParentWnd);

  // Makes a normal-weight Swiss font of that face and height and holds it in
  // m_hFont (null when it cannot be made). The window's own font is not
  // changed.
  void SetFont(CString strFaceName, int nHeight);

  HFONT m_hFont = nullptr;

 protected:
  // WM_CLOSE: destroys the window (through the virtual DestroyWindow), not
  // the object.
  void OnClose();
};

}  // namespace wirekit
