/*
 * Sends one debug line to an edit control and reads it back to check the text.
 */
#include <wirekit/wirekit.h>

#include <cstdio>
#include <cstring>

using namespace wirekit;

int main() {
  CGenericWnd frame;
  frame.Create("log", "MyLogFrame", 0, 0, RGB(255, 255, 255), nullptr, nullptr);
  // The edit is a child window, so the frame is created first to supply its parent handle.
  HWND edit = CreateWindowEx(0, "RichEdit20A", "", WS_CHILD, 0, 0, 400, 300,
                             frame.m_hWnd, nullptr, AfxGetInstanceHandle(), nullptr);
  CDebug::SetDebugWnd(edit);
  CDebug::TextOut("connected");                     // appends "connected\n"

  char text[64] = {};
  SendMessage(edit, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  std::printf("the debug window holds: %s", text);
  return std::strcmp(text, "connected\n") == 0 ? 0 : 1;
}
