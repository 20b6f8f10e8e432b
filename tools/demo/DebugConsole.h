// DebugConsole: the demo's debug window. A thread of its own makes a
// CGenericWnd frame with a "RichEdit20A" child, names the child to CDebug
// and runs its message loop, so that CDebug::TextOut from the demo thread
// completes while the demo goes on. Every line written is also kept here, so
// that the text read back from the control can be checked against it.
//
// Ownership: the console owns its thread; the thread owns both windows and
// destroys them when its loop ends. Stop (or the destructor) turns CDebug
// off, ends the loop and joins the thread.
//
// Distinct objects: unsafe (CDebug's control is process-wide: one console
// at a time). Shared objects: unsafe (use from the thread that made it).
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>

#include "wirekit/platform/kernel/Types.h"

namespace wirekit::tool::demo {

class DebugConsole {
 public:
  DebugConsole() = default;
  DebugConsole(const DebugConsole&) = delete;
  DebugConsole& operator=(const DebugConsole&) = delete;
  ~DebugConsole() { Stop(); }

  // Starts the window thread and waits until it has made its windows.
  // False (and CDebug stays off) when they could not be made.
  bool Start();
  void Stop();

  // One line through CDebug::TextOut; does nothing before Start.
  void Write(const std::string& line);

  // The control's whole text (WM_GETTEXTLENGTH, WM_GETTEXT).
  std::string ReadBack() const;
  // The control's selection (EM_EXGETSEL): where the next line goes.
  void Selection(long& first, long& last) const;

  HWND Control() const { return m_hEdit; }
  HWND Frame() const { return m_hFrame; }
  const std::string& Written() const { return m_written; }
  std::size_t Lines() const { return m_lines; }
  std::chrono::nanoseconds TimeInTextOut() const { return m_textOutTime; }

 private:
  struct Windows {
    DWORD threadId = 0;
    HWND frame = nullptr;
    HWND edit = nullptr;
  };
  static void ThreadMain(std::promise<Windows>& ready);

  std::thread m_thread;
  DWORD m_threadId = 0;
  HWND m_hFrame = nullptr;
  HWND m_hEdit = nullptr;
  std::string m_written;
  std::size_t m_lines = 0;
  std::chrono::nanoseconds m_textOutTime{0};
};

}  // namespace wirekit::tool::demo
