// Windows that belong to the calling thread, for tests of callbacks that
// talk back to their owner: a rich-edit control named as the debug sink
// (CDebug::TextOut from another thread then waits for this thread), and a
// plain window that answers kOwnerPing (SendMessage from another thread
// waits for this thread too). Both go, and the debug sink is cleared, with
// the object.
//
// Distinct objects: safe. Shared objects: make, use and destroy on the
// thread that owns the windows; Ping and Log from any thread.
#pragma once

#include <string>

#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/window/Window.h"

namespace wirekit::test {

// A window of the calling thread, of the class `className` with procedure
// `proc` (registered by the first call for that name; a name stays with
// the procedure it was first registered with). Null when it cannot be made.
HWND MakeTestWindow(const char* className, WNDPROC proc);

// Answered with kOwnerPong by the owner's window.
inline constexpr UINT kOwnerPing = WM_USER + 0x2A0;
inline constexpr long kOwnerPong = 0x5EED;

class OwnerWindows {
 public:
  OwnerWindows();
  OwnerWindows(const OwnerWindows&) = delete;
  OwnerWindows& operator=(const OwnerWindows&) = delete;
  ~OwnerWindows();

  bool Valid() const { return m_debug != nullptr && m_window != nullptr; }
  // The text of the debug control (on the owner's thread).
  std::string DebugText() const;
  // What a callback on another thread does to reach the owner.
  void Log(const char* text) const;
  LRESULT Ping() const;

 private:
  HWND m_debug = nullptr;
  HWND m_window = nullptr;
};

}  // namespace wirekit::test
