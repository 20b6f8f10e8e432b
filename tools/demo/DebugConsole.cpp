/*
 * Runs a frame window and its rich-edit child on a second thread while the owner writes lines to
 * the control and reads its text back. Start blocks on a future until that thread has delivered
 * its handles, and Stop ends the message loop and joins. A null m_hEdit marks the console as down,
 * which turns Write and ReadBack into no-ops.
 */
#include "demo/DebugConsole.h"

#include <vector>

#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/WinThread.h"
#include "wirekit/platform/window/Window.h"
#include "wirekit/window/Debug.h"
#include "wirekit/window/GenericWnd.h"

namespace wirekit::tool::demo {

namespace {
constexpr RECT kFrameRect{40, 40, 680, 520};
}  // namespace

void DebugConsole::ThreadMain(std::promise<Windows>& ready) {
  Windows windows;
  windows.threadId = GetCurrentThreadId();
  // The frame and its control belong to this thread: both are made and
  // destroyed here, and their messages run from the loop below.
  CGenericWnd frame;
  if (frame.Create("wirekit demo", "WirekitDemoLog", WS_OVERLAPPED, 0, RGB(255, 255, 255), &kFrameRect, nullptr)) {
    windows.frame = frame.m_hWnd;
    // The control fills the frame's rectangle: 680 - 40 = 640 wide and 520 - 40 = 480 high.
    windows.edit = CreateWindowEx(0, RICHEDIT_CLASS, "", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0,
                                  kFrameRect.right - kFrameRect.left, kFrameRect.bottom - kFrameRect.top,
                                  frame.m_hWnd, nullptr, AfxGetInstanceHandle(), nullptr);
  }
  const bool made = windows.edit != nullptr;
  // Set on failure too, with a null edit handle, since Start waits on the future either way.
  ready.set_value(windows);
  if (!made) {
    return;
  }
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    DispatchMessage(&msg);
  }
  // The frame's destructor destroys the frame and, with it, the control.
}

bool DebugConsole::Start() {
  std::promise<Windows> ready;
  std::future<Windows> windows = ready.get_future();
  m_thread = std::thread([promise = std::move(ready)]() mutable { ThreadMain(promise); });
  const Windows made = windows.get();
  m_threadId = made.threadId;
  m_hFrame = made.frame;
  m_hEdit = made.edit;
  if (m_hEdit == nullptr) {
    m_thread.join();
    return false;
  }
  CDebug::SetDebugWnd(m_hEdit);
  return true;
}

void DebugConsole::Stop() {
  // Not joinable before Start, after a failed Start or after an earlier Stop, so the destructor
  // may call this again.
  if (!m_thread.joinable()) {
    return;
  }
  // Turned off while the control still exists, so that CDebug is not left with the handle of a
  // destroyed window.
  CDebug::SetDebugWnd(nullptr);
  PostThreadMessage(m_threadId, WM_QUIT, 0, 0);
  m_thread.join();
  m_hEdit = nullptr;
  m_hFrame = nullptr;
}

void DebugConsole::Write(const std::string& line) {
  if (m_hEdit == nullptr) {
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  CDebug::TextOut(CString(line));
  m_textOutTime += std::chrono::steady_clock::now() - start;
  m_written += line;
  m_written += '\n';
  ++m_lines;
}

std::string DebugConsole::ReadBack() const {
  if (m_hEdit == nullptr) {
    return {};
  }
  const auto length = static_cast<std::size_t>(SendMessage(m_hEdit, WM_GETTEXTLENGTH, 0, 0));
  // One more than the text for the terminating null, which WM_GETTEXT counts in the size but not
  // in its result: 5 characters need a buffer of 6 and return 5.
  std::vector<char> buffer(length + 1);
  const LRESULT copied =
      SendMessage(m_hEdit, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
  return std::string(buffer.data(), static_cast<std::size_t>(copied < 0 ? 0 : copied));
}

void DebugConsole::Selection(long& first, long& last) const {
  CHARRANGE range{-1, -1};
  if (m_hEdit != nullptr) {
    SendMessage(m_hEdit, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&range));
  }
  first = range.cpMin;
  last = range.cpMax;
}

}  // namespace wirekit::tool::demo
