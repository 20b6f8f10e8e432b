// Windows: window classes, windows and the messages sent and posted to them.
//
// Windows are records in one process-wide table keyed by handle. Each
// window belongs to the thread that created it: its procedure runs only on
// that thread, from SendMessage made there or from that thread's message
// loop. Handles are never reused within a process, so a stale handle names
// no window rather than someone else's. A class, once registered, stays
// registered for the life of the process and owns the brush it was given.
// When a thread ends, the windows that it still owns are destroyed.
//
// Contract:
//   - RegisterClassEx: the first registration of a name (compared without
//     regard to case) stays in force; a later one, or a malformed one, is
//     refused with 0. "RichEdit20A" is registered by the layer itself.
//   - CreateWindowEx sends WM_NCCREATE (FALSE refuses) and WM_CREATE (-1
//     refuses) before it returns; a refused window is destroyed again.
//   - DestroyWindow, only on the owner thread: WM_DESTROY, then the
//     window's children and owned windows on the same thread are destroyed,
//     then WM_NCDESTROY, and the record is gone.
//   - PostMessage never waits; it queues to the owner thread's posted queue.
//   - SendMessage on the owner thread calls the procedure at once. From any
//     other thread it waits until the owner has run it (from its loop, or
//     from any wait of the owner's, at any depth of handlers), and meanwhile
//     runs the messages that other threads send to the caller, also when the
//     caller is itself inside a handler: two threads sending to each other
//     do not deadlock, however deep the sends began. It runs no socket
//     notice and no posted message while it waits. It returns 0 at once for
//     a handle that names no window, and 0 when the window or its thread
//     goes away before the message was handled.
//   - Geometry: there is no non-client frame; a child's position is relative
//     to its parent, every other window's to the screen.
//
// Exceptions: a window procedure must not throw. One that does ends the
// process at once (std::terminate, after a line on stderr that names the
// exception): the library neither carries it through its own loops nor
// swallows it.
//
// Distinct objects: safe. Shared objects: safe for every call from any
// thread, with the owner-thread limits above.
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

struct WNDCLASSEX {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
};

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCT {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

// A rich-edit selection: characters cpMin up to (not including) cpMax.
struct CHARRANGE {
  LONG cpMin;
  LONG cpMax;
};

// Class values beyond those of Types.h.
inline constexpr int GCLP_MENUNAME = -8;
inline constexpr int GCLP_HICON = -14;
inline constexpr int GCLP_HMODULE = -16;
inline constexpr int GCL_CBWNDEXTRA = -18;
inline constexpr int GCL_CBCLSEXTRA = -20;
inline constexpr int GCLP_HICONSM = -34;

// A resource or atom given by number where a name is expected.
inline LPCSTR MAKEINTRESOURCE(UINT_PTR id) { return reinterpret_cast<LPCSTR>(id); }
inline const LPCSTR IDC_ARROW = MAKEINTRESOURCE(IDC_ARROW_ID);

inline constexpr char RICHEDIT_CLASS[] = "RichEdit20A";

// The atom of the new class, or 0 when the registration is refused.
WIREKIT_API ATOM RegisterClassEx(const WNDCLASSEX* lpWndClass);
// lpClassName is a class name or an atom (MAKEINTRESOURCE). Null when the
// class is unknown, the parent is not a window, a child style comes without
// a parent, or the procedure refused the window.
WIREKIT_API HWND CreateWindowEx(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                                int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                LPVOID lpParam);
// FALSE when the handle names no window, when called on a thread that does
// not own the window, or while the window is already being destroyed.
WIREKIT_API BOOL DestroyWindow(HWND hWnd);
// Default handling: WM_NCCREATE accepts, WM_CLOSE destroys the window, the
// text messages read and write the window's title; everything else is 0.
WIREKIT_API LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// hWnd null posts a thread message to the calling thread.
WIREKIT_API BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WIREKIT_API LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WIREKIT_API BOOL IsWindow(HWND hWnd);
// The parent of a child window, the owner of a popup window, else null.
WIREKIT_API HWND GetParent(HWND hWnd);
WIREKIT_API BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
// The owner thread's id (and the process id into *lpdwProcessId), 0 for
// a handle that names no window.
WIREKIT_API DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);
// One value of the window's class (GCLP_*, GCL_*); 0 for an unknown index
// or a handle that names no window.
WIREKIT_API ULONG_PTR GetClassLongPtr(HWND hWnd, int nIndex);
// The system arrow for (nullptr, IDC_ARROW); null for anything else. The
// cursor is a shared system object: it is not counted among the brushes and
// fonts, and is never deleted.
WIREKIT_API HCURSOR LoadCursor(HINSTANCE hInstance, LPCSTR lpCursorName);

}  // namespace wirekit
