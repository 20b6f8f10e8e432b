#include "wirekit/window/Debug.h"

#include "wirekit/platform/window/Window.h"

namespace wirekit {

std::atomic<HWND> CDebug::m_hWnd{nullptr};

void CDebug::SetDebugWnd(HWND hWnd) { m_hWnd.store(hWnd); }

void CDebug::TextOut(CString strText) {
  const HWND control = m_hWnd.load();
  if (control == nullptr) {
    return;
  }
  strText += "\n";
  // An empty selection at the end: the caret goes there and whatever the
  // user had selected is left alone.
  const auto end = static_cast<LONG>(SendMessage(control, WM_GETTEXTLENGTH, 0, 0));
  CHARRANGE range{end, end};
  SendMessage(control, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
  SendMessage(control, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(strText.GetString()));
}

}  // namespace wirekit
