/*
 * Creates two windows on the constructing thread and reaches them by message, so a call from
 * another thread completes only once the owner handles messages. The constructor makes both
 * windows before it names the debug sink, and the destructor undoes these steps in reverse.
 */
#include "support/OwnerWindows.h"

#include "wirekit/platform/window/Window.h"
#include "wirekit/window/Debug.h"

namespace wirekit::test {

namespace {

LRESULT PongProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  return m == kOwnerPing ? kOwnerPong : DefWindowProc(h, m, w, l);
}

}  // namespace

HWND MakeTestWindow(const char* className, WNDPROC proc) {
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = className;
  RegisterClassEx(&wc);  // refused after the first time: the first stays in force
  return CreateWindowEx(0, className, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

OwnerWindows::OwnerWindows()
    : m_debug(CreateWindowEx(0, RICHEDIT_CLASS, "", ES_MULTILINE | ES_READONLY, 0, 0, 200, 100, nullptr, nullptr,
                             nullptr, nullptr)),
      m_window(MakeTestWindow("TestOwnerPong", &PongProc)) {
  CDebug::SetDebugWnd(m_debug);
}

OwnerWindows::~OwnerWindows() {
  // Cleared first, so that text logged from here on is not directed at a destroyed control.
  CDebug::SetDebugWnd(nullptr);
  DestroyWindow(m_window);
  DestroyWindow(m_debug);
}

std::string OwnerWindows::DebugText() const {
  const auto n = static_cast<std::size_t>(SendMessage(m_debug, WM_GETTEXTLENGTH, 0, 0));
  // WM_GETTEXT counts the terminator in the buffer size but not in its result: for "abc", n is 3,
  // the buffer 4 and the final size 3.
  std::string s(n + 1, '\0');
  s.resize(static_cast<std::size_t>(
      SendMessage(m_debug, WM_GETTEXT, static_cast<WPARAM>(s.size()), reinterpret_cast<LPARAM>(s.data()))));
  return s;
}

void OwnerWindows::Log(const char* text) const { CDebug::TextOut(text); }

LRESULT OwnerWindows::Ping() const { return SendMessage(m_window, kOwnerPing, 0, 0); }

}  // namespace wirekit::test
