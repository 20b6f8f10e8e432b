#include "wirekit/window/GenericWnd.h"

#include <algorithm>
#include <limits>

#include "wirekit/platform/kernel/WinThread.h"
#include "wirekit/platform/window/Gdi.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit {

namespace {

constexpr UINT kClassStyle = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
constexpr DWORD kSwissDefaultPitch = FF_SWISS;  // the default pitch is 0

// right - left (or bottom - top) without overflowing an int.
int Extent(LONG from, LONG to) {
  const long long extent = static_cast<long long>(to) - from;
  return static_cast<int>(
      std::clamp<long long>(extent, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

CGenericWnd::~CGenericWnd() {
  if (m_hFont != nullptr) {
    DeleteObject(m_hFont);
    m_hFont = nullptr;
  }
}

const MessageMap* CGenericWnd::GetThisMessageMap() {
  static const MessageMapEntry entries[] = {
      OnWindowMessage<&CGenericWnd::OnClose>(WM_CLOSE),
  };
  static const MessageMap map{CWnd::GetThisMessageMap(), entries};
  return &map;
}

const MessageMap* CGenericWnd::GetMessageMap() const { return GetThisMessageMap(); }

int CGenericWnd::Create(CString strWindowName, CString strClassName, DWORD dwStyle, DWORD dwExStyle,
                        COLORREF crBackground, LPCRECT pRect, CWnd* pParentWnd) {
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.style = kClassStyle;
  wc.lpfnWndProc = &AfxWndProc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = AfxGetInstanceHandle();
  wc.hIcon = nullptr;
  wc.hIconSm = nullptr;
  wc.lpszMenuName = nullptr;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = CreateSolidBrush(crBackground);
  wc.lpszClassName = strClassName;
  // The result is not a failure of Create: a name that is already taken
  // keeps its first registration, and the window is made from that. Only
  // the brush of the refused registration has no owner, so it goes now.
  if (RegisterClassEx(&wc) == 0 && wc.hbrBackground != nullptr) {
    DeleteObject(wc.hbrBackground);
  }

  RECT rect{0, 0, 0, 0};
  if (pRect != nullptr) {
    rect = *pRect;
  }
  const HWND parent = pParentWnd != nullptr ? pParentWnd->GetSafeHwnd() : nullptr;
  // An object that has a window keeps it (CreateEx makes no second one):
  // the result says whether the object has a window now, not whether this
  // call made it.
  CreateEx(dwExStyle, strClassName, strWindowName, dwStyle, rect.left, rect.top, Extent(rect.left, rect.right),
           Extent(rect.top, rect.bottom), parent, nullptr, nullptr);
  return GetSafeHwnd() != nullptr ? 1 : 0;
}

void CGenericWnd::SetFont(CString strFaceName, int nHeight) {
  if (m_hFont != nullptr) {
    DeleteObject(m_hFont);
    m_hFont = nullptr;
  }
  m_hFont = CreateFont(nHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, kSwissDefaultPitch,
                       strFaceName);
}

void CGenericWnd::OnClose() { DestroyWindow(); }

}  // namespace wirekit
