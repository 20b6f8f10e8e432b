// Threads and their message queues.
//
// Every thread that the layer starts owns a message queue that exists
// before the starting call returns, so nothing posted to it early is lost;
// any other thread gets one the first time it uses its queue. Thread ids are
// nonzero and never reused within a process.
//
// Contract: PostThreadMessage never waits, keeps order per thread, and fails
// for an unknown or ended thread. GetMessage blocks until a posted message
// is there; PeekMessage never blocks. Both first run the messages sent to
// the calling thread's windows from other threads, then its socket
// notifications (those never nested inside a running handler). Wake-ups
// coalesce; messages do not.
//
// Distinct objects: safe. Shared objects: PostThreadMessage is safe from any
// thread; GetMessage and PeekMessage read the caller's own queue.
#pragma once

#include <cstddef>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpParameter);

// Starts `lpStartAddress(lpParameter)` on a new thread (held until
// ResumeThread with CREATE_SUSPENDED). Signals are blocked on the new thread.
WIREKIT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpAttributes, std::size_t dwStackSize,
                                LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                DWORD dwCreationFlags, DWORD* lpThreadId);
WIREKIT_API DWORD ResumeThread(HANDLE hThread);
WIREKIT_API DWORD GetCurrentThreadId();
WIREKIT_API void Sleep(DWORD dwMilliseconds);

WIREKIT_API BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
WIREKIT_API void PostQuitMessage(int nExitCode);
// FALSE when the message taken is WM_QUIT, TRUE otherwise.
WIREKIT_API BOOL GetMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
WIREKIT_API BOOL PeekMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
WIREKIT_API BOOL TranslateMessage(const MSG* lpMsg);
// Hands a posted window message to its window's procedure (the window
// layer); thread messages (no window) are not dispatched.
WIREKIT_API LRESULT DispatchMessage(const MSG* lpMsg);

}  // namespace wirekit
