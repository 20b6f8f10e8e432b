#include "wirekit/platform/window/Wnd.h"

#include <mutex>
#include <unordered_map>

#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/WinThread.h"

namespace wirekit {

namespace {

// Which object each window is attached to. Windows run on their own
// threads, so the map is shared and locked.
struct HandleMap {
  std::mutex mutex;
  std::unordered_map<HWND, CWnd*> objects;
};

HandleMap& Handles() {
  static HandleMap map;
  return map;
}

// The object whose CreateEx is running on this thread; the first message of
// the new window (WM_NCCREATE) attaches it.
thread_local CWnd* t_creating = nullptr;

void Attach(CWnd* wnd, HWND h) {
  wnd->m_hWnd = h;
  HandleMap& map = Handles();
  std::lock_guard lock(map.mutex);
  map.objects[h] = wnd;
}

void Detach(CWnd* wnd) {
  {
    HandleMap& map = Handles();
    std::lock_guard lock(map.mutex);
    auto it = map.objects.find(wnd->m_hWnd);
    if (it != map.objects.end() && it->second == wnd) {
      map.objects.erase(it);
    }
  }
  wnd->m_hWnd = nullptr;
}

void OnFinalMessage(CWnd* wnd) {
  Detach(wnd);
  CWinThread* thread = AfxGetThread();
  if (thread != nullptr && thread->m_pMainWnd == wnd) {
    PostQuitMessage(0);
  }
}

}  // namespace

const CRuntimeClass CWnd::classCWnd = {"CWnd", sizeof(CWnd), 0xFFFF, nullptr, &CCmdTarget::classCCmdTarget};

CWnd::~CWnd() {
  if (m_hWnd == nullptr) {
    return;
  }
  if (IsWindow(m_hWnd)) {
    ::wirekit::DestroyWindow(m_hWnd);
  }
  // Still attached: the window belongs to another thread, or its procedure
  // is not the framework's. Its later messages must not reach this object.
  if (m_hWnd != nullptr) {
    Detach(this);
  }
}

const CRuntimeClass* CWnd::GetRuntimeClass() const { return &classCWnd; }

const MessageMap* CWnd::GetThisMessageMap() {
  static const MessageMap map{CCmdTarget::GetThisMessageMap(), {}};
  return &map;
}

const MessageMap* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, int x, int y,
                    int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) {
  if (m_hWnd != nullptr) {
    return FALSE;
  }
  CWnd* const outer = t_creating;
  t_creating = this;
  const HWND h = CreateWindowEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent,
                                nIDorHMenu, AfxGetInstanceHandle(), lpParam);
  t_creating = outer;
  if (h == nullptr) {
    if (m_hWnd != nullptr) {
      Detach(this);
    }
    return FALSE;
  }
  if (m_hWnd == nullptr) {
    Attach(this, h);  // a class whose procedure is not AfxWndProc
  }
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  if (m_hWnd == nullptr) {
    return FALSE;
  }
  const HWND h = m_hWnd;
  const BOOL destroyed = ::wirekit::DestroyWindow(h);
  // A procedure other than AfxWndProc never tells this object of WM_NCDESTROY.
  if (m_hWnd == h && !IsWindow(h)) {
    Detach(this);
  }
  return destroyed;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (DispatchMapMessage(MessageKind::kWindow, message, wParam, lParam, &result)) {
    return result;
  }
  return ::wirekit::DefWindowProc(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::wirekit::SendMessage(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::wirekit::PostMessage(m_hWnd, message, wParam, lParam);
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
  HandleMap& map = Handles();
  std::lock_guard lock(map.mutex);
  auto it = map.objects.find(hWnd);
  return it == map.objects.end() ? nullptr : it->second;
}

LRESULT AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
  if (wnd == nullptr && nMsg == WM_NCCREATE && t_creating != nullptr) {
    wnd = t_creating;
    t_creating = nullptr;
    Attach(wnd, hWnd);
  }
  if (wnd == nullptr) {
    return DefWindowProc(hWnd, nMsg, wParam, lParam);
  }
  const LRESULT result = wnd->WindowProc(nMsg, wParam, lParam);
  if (nMsg == WM_NCDESTROY) {
    OnFinalMessage(wnd);
  }
  return result;
}

}  // namespace wirekit
