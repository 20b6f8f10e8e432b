// CWnd: a window object of the framework, attached to at most one window.
//
// CreateEx makes the window and attaches the object to it while it is
// being made, so that the object's message map sees every message from
// WM_NCCREATE on. AfxWndProc, the framework's standard window procedure,
// routes each message of an attached window to the object's message map
// (own entries before the base's) and then to DefWindowProc. On
// WM_NCDESTROY the object lets go of the window (m_hWnd becomes null) and,
// when it is the main window (m_pMainWnd) of the thread's CWinThread, the
// thread's message loop is asked to end (WM_QUIT). The object is not
// deleted with its window and may create another. The destructor destroys
// a window that still exists.
//
// Ownership: the object does not own the window's class; it owns its window
// in the sense that destroying the object destroys the window.
//
// Distinct objects: safe. Shared objects: use an object on the thread that
// made its window; m_hWnd may be read elsewhere once that is synchronised.
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/CmdTarget.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit {

class WIREKIT_API CWnd : public CCmdTarget {
 public:
  static const CRuntimeClass classCWnd;

  CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;
  ~CWnd() override;

  const CRuntimeClass* GetRuntimeClass() const override;
  static const MessageMap* GetThisMessageMap();
  const MessageMap* GetMessageMap() const override;

  // FALSE when the window cannot be made, or when this object already has one.
  virtual BOOL CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, int x, int y,
                        int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam = nullptr);
  // Destroys the attached window; FALSE when there is none (or it belongs to
  // another thread).
  virtual BOOL DestroyWindow();
  // One message of the attached window: the message map's handler, else
  // DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }  // NOLINT: implicit, as the framework offers it
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

  // The object attached to hWnd, or null.
  static CWnd* FromHandlePermanent(HWND hWnd);

  HWND m_hWnd = nullptr;
};

// The framework's standard window procedure (see above).
WIREKIT_API LRESULT AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);

}  // namespace wirekit
