// The platform's basic types, handles and constants, with their published
// values. Plain data; no state.
//
// Distinct objects: safe. Shared objects: safe (constants only).
#pragma once

#include <cstdint>

namespace wirekit {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using COLORREF = DWORD;
using LPVOID = void*;
using LPCSTR = const char*;
using LPSTR = char*;
using LPCTSTR = const char*;

// Kernel objects (threads, events) are reference-counted; a HANDLE is one
// reference, released by CloseHandle.
using HANDLE = void*;
// Declared but not defined here: each tag only gives its handle a pointer type of its own, so the
// compiler rejects an HWND where an HINSTANCE is expected. The HGDIOBJ aliases below share one
// type and can be mixed up without a diagnostic.
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
using HBRUSH = HGDIOBJ;
using HFONT = HGDIOBJ;
using HICON = HGDIOBJ;
using HCURSOR = HGDIOBJ;
using HMENU = HGDIOBJ;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Socket handles are unsigned; all bits set is the invalid value.
using SOCKET = UINT_PTR;
// SOCKET is unsigned, so a test for "less than 0" is never true; compare with this value instead.
inline constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~static_cast<SOCKET>(0));
inline constexpr int SOCKET_ERROR = -1;

// BOOL is an int, and any nonzero value counts as true in a condition. Test a result against FALSE
// or directly, since comparing it with TRUE misses values such as 2.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

struct POINT {
  LONG x;
  LONG y;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

// The order of the members matters: Thread.cpp fills this struct by position, as in {nullptr, Msg,
// wParam, lParam, 0, {0, 0}}.
struct MSG {
  // Null for a message posted to a thread rather than to a window.
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

// Waits.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
// The base to which the index of the signalled object is added: with 3 handles, 2 means the third
// one, and from MsgWaitForMultipleObjects 3 means a message.
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
// The same bits as INFINITE, but this one is a result and INFINITE an argument.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// By platform convention the exit code of a thread still running. A thread that itself returns 259
// looks the same, so wait on the handle to learn whether it has ended.
inline constexpr DWORD STILL_ACTIVE = 0x00000103u;

// Thread creation.
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;

// PeekMessage.
inline constexpr UINT PM_NOREMOVE = 0x0000u;
// A bit, which PeekMessage tests with a mask; without it the message stays in the queue.
inline constexpr UINT PM_REMOVE = 0x0001u;

// MsgWaitForMultipleObjects wake masks.
inline constexpr DWORD QS_POSTMESSAGE = 0x0008u;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040u;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100u;
// Includes the bits 0x0008 and 0x0040 from above, but not QS_ALLPOSTMESSAGE (0x0100).
inline constexpr DWORD QS_ALLINPUT = 0x04FFu;

// Window messages.
inline constexpr UINT WM_NULL = 0x0000u;
inline constexpr UINT WM_CREATE = 0x0001u;
inline constexpr UINT WM_DESTROY = 0x0002u;
inline constexpr UINT WM_MOVE = 0x0003u;
inline constexpr UINT WM_SIZE = 0x0005u;
inline constexpr UINT WM_SETFOCUS = 0x0007u;
inline constexpr UINT WM_KILLFOCUS = 0x0008u;
inline constexpr UINT WM_SETTEXT = 0x000Cu;
inline constexpr UINT WM_GETTEXT = 0x000Du;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000Eu;
inline constexpr UINT WM_PAINT = 0x000Fu;
inline constexpr UINT WM_CLOSE = 0x0010u;
// Makes GetMessage return FALSE, which ends the usual message loop; wParam carries the exit code
// given to PostQuitMessage.
inline constexpr UINT WM_QUIT = 0x0012u;
inline constexpr UINT WM_ERASEBKGND = 0x0014u;
inline constexpr UINT WM_SHOWWINDOW = 0x0018u;
inline constexpr UINT WM_SETFONT = 0x0030u;
inline constexpr UINT WM_GETFONT = 0x0031u;
inline constexpr UINT WM_NCCREATE = 0x0081u;
inline constexpr UINT WM_NCDESTROY = 0x0082u;
inline constexpr UINT WM_COMMAND = 0x0111u;
inline constexpr UINT WM_TIMER = 0x0113u;
// Start of the range that window classes number for themselves. The two EM_EX messages below lie
// in it: WM_USER + 52 is 0x0434.
inline constexpr UINT WM_USER = 0x0400u;

// Rich-edit control messages.
inline constexpr UINT EM_GETSEL = 0x00B0u;
inline constexpr UINT EM_SETSEL = 0x00B1u;
inline constexpr UINT EM_REPLACESEL = 0x00C2u;
inline constexpr UINT EM_EXGETSEL = WM_USER + 52;
inline constexpr UINT EM_EXSETSEL = WM_USER + 55;

// Command notification code of a menu or accelerator command.
inline constexpr int CN_COMMAND = 0;

// Window class styles.
inline constexpr UINT CS_VREDRAW = 0x0001u;
inline constexpr UINT CS_HREDRAW = 0x0002u;
inline constexpr UINT CS_DBLCLKS = 0x0008u;

// Window styles.
inline constexpr DWORD WS_OVERLAPPED = 0x00000000u;
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_CHILD = 0x40000000u;
inline constexpr DWORD WS_VISIBLE = 0x10000000u;
inline constexpr DWORD WS_BORDER = 0x00800000u;
inline constexpr DWORD WS_VSCROLL = 0x00200000u;
// The edit styles use the low 16 bits and the nonzero WS_ values above the high ones, so both fit
// in one style word without overlap.
inline constexpr DWORD ES_MULTILINE = 0x0004u;
inline constexpr DWORD ES_READONLY = 0x0800u;

// Window-class long values.
inline constexpr int GCLP_HBRBACKGROUND = -10;
inline constexpr int GCLP_HCURSOR = -12;
inline constexpr int GCLP_WNDPROC = -24;
inline constexpr int GCL_STYLE = -26;

// Standard cursor resource id (MAKEINTRESOURCE value).
inline constexpr UINT_PTR IDC_ARROW_ID = 32512;

// Fonts.
inline constexpr int FW_NORMAL = 400;
inline constexpr int DEFAULT_CHARSET = 1;
inline constexpr int FF_SWISS = 0x20;
// Counts the terminating NUL, so a face name has at most 31 characters.
inline constexpr int LF_FACESIZE = 32;

// GetGuiResources.
inline constexpr DWORD GR_GDIOBJECTS = 0;

// Colour value 0x00BBGGRR.
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  // Red ends up in the lowest byte, the reverse of the usual RRGGBB notation: RGB(0x12, 0x34,
  // 0x56) gives 0x00563412.
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}

// Windows Sockets errors (per-thread last error, WSAGetLastError).
inline constexpr int WSAEINTR = 10004;
// These numbers differ from the errno values of POSIX systems, so an errno has to be converted
// before it is stored or compared as a socket error; CreateThread does so with WsaErrorFromErrno.
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
// On a non-blocking socket this means "not now" rather than a broken connection.
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
// CreateThread also sets this when the system cannot start another thread.
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSANOTINITIALISED = 10093;
// From here on the codes concern name lookup, not an operation on a socket.
inline constexpr int WSAHOST_NOT_FOUND = 11001;
// A temporary failure, so the same lookup may succeed later.
inline constexpr int WSATRY_AGAIN = 11002;
// The name exists but has no record of the requested type.
inline constexpr int WSANO_DATA = 11004;

}  // namespace wirekit
