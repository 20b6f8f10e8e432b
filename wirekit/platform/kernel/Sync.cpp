/*
 * Wraps one kernel event: the constructor creates the handle, the methods pass it on, and the
 * destructor closes it.
 */
#include "wirekit/platform/kernel/Sync.h"

namespace wirekit {

CEvent::CEvent(BOOL bInitiallyOwn, BOOL bManualReset, LPCSTR lpszName, LPSECURITY_ATTRIBUTES lpsaAttribute)
    : m_hObject(CreateEvent(lpsaAttribute, bManualReset, bInitiallyOwn, lpszName)) {}

CEvent::~CEvent() { CloseHandle(m_hObject); }

BOOL CEvent::SetEvent() { return ::wirekit::SetEvent(m_hObject); }

BOOL CEvent::ResetEvent() { return ::wirekit::ResetEvent(m_hObject); }

// A time-out and a failed wait both give FALSE.
BOOL CEvent::Lock(DWORD dwTimeout) { return WaitForSingleObject(m_hObject, dwTimeout) == WAIT_OBJECT_0 ? TRUE : FALSE; }

}  // namespace wirekit
