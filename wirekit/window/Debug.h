// CDebug: the process-wide debug sink. The application names one rich-edit
// control with SetDebugWnd; every TextOut appends the text and a line feed
// at the end of that control's contents. With no control named, output is
// off and TextOut does nothing.
//
// TextOut makes three synchronous requests of the control (SendMessage), so
// from another thread it completes only while the control's thread runs its
// message loop; on the control's own thread it completes at once. A control
// that no longer exists ignores the requests.
//
// Ownership: none; the control belongs to the application.
//
// Distinct objects: safe (they carry no state). Shared objects: safe;
// m_hWnd is read and written whole, with no lock.
#pragma once

#include <atomic>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

class WIREKIT_API CDebug {
 public:
  // The debug text control; null means that debug output is off.
  static std::atomic<HWND> m_hWnd;

  // Stores hWnd (may be null) unchecked.
  static void SetDebugWnd(HWND hWnd);
  static void TextOut(CString strText);
};

}  // namespace wirekit
