// Kernel objects: events and thread handles, waitable with a time-out in
// milliseconds. A HANDLE is one reference to a reference-counted object;
// CloseHandle releases it. So a wait on a thread's handle still ends when
// the thread has ended and whatever object ran on it has been deleted.
// A closed handle names nothing: closing it again, signalling it or waiting
// on it fails (FALSE, WAIT_FAILED), and no later handle has its value.
//
// Contract: SetEvent, ResetEvent never block. WaitForSingleObject blocks
// the caller until the object is signalled or the time-out passes (INFINITE:
// no limit, 0: only a test); it runs no message handler. A successful wait
// on an auto-reset event consumes its signal; a signal without a waiter
// stays until the next wait. A thread handle is signalled once its thread
// has ended.
//
// Distinct objects: safe. Shared objects: safe (every call may come from
// any thread).
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

WIREKIT_API HANDLE CreateEvent(LPSECURITY_ATTRIBUTES lpAttributes, BOOL bManualReset, BOOL bInitialState,
                               LPCSTR lpName);
WIREKIT_API BOOL SetEvent(HANDLE hEvent);
WIREKIT_API BOOL ResetEvent(HANDLE hEvent);
WIREKIT_API BOOL CloseHandle(HANDLE hObject);
WIREKIT_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Waits for any one of the objects (bWaitAll must be FALSE); returns
// WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED.
WIREKIT_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                         DWORD dwMilliseconds);
// As WaitForMultipleObjects, and also ends with WAIT_OBJECT_0 + nCount when
// a message is posted to the calling thread (or a quit request waits in its
// queue). Meanwhile it serves the messages sent to the calling thread's
// windows from other threads. bWaitAll must be FALSE.
WIREKIT_API DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL bWaitAll,
                                            DWORD dwMilliseconds, DWORD dwWakeMask);
WIREKIT_API BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode);
// A second handle (a new value) to the same object, released by its own
// CloseHandle; null for a handle that is not open.
WIREKIT_API HANDLE RetainHandle(HANDLE hObject);

}  // namespace wirekit
