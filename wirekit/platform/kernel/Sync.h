// CEvent and CCriticalSection: the framework's event and lock.
//
// CEvent: unnamed, auto-reset, not signalled at first unless asked; a
// successful Lock (wait) consumes the signal; a signal without a waiter
// stays until the next wait. Its handle is a kernel object (Handles.h).
// CCriticalSection: a plain lock, never taken recursively.
//
// Distinct objects: safe. Shared objects: safe (that is their purpose).
#pragma once

#include <mutex>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

class WIREKIT_API CEvent {
 public:
  explicit CEvent(BOOL bInitiallyOwn = FALSE, BOOL bManualReset = FALSE, LPCSTR lpszName = nullptr,
                  LPSECURITY_ATTRIBUTES lpsaAttribute = nullptr);
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  virtual ~CEvent();

  BOOL SetEvent();
  BOOL ResetEvent();
  // Waits up to dwTimeout milliseconds; TRUE when signalled.
  BOOL Lock(DWORD dwTimeout = INFINITE);
  BOOL Unlock() { return TRUE; }

  operator HANDLE() const { return m_hObject; }  // NOLINT: as the framework offers it
  HANDLE m_hObject;
};

class WIREKIT_API CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  virtual ~CCriticalSection() = default;

  BOOL Lock() {
    m_mutex.lock();
    return TRUE;
  }
  BOOL Unlock() {
    m_mutex.unlock();
    return TRUE;
  }
  // For std::lock_guard and friends.
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

}  // namespace wirekit
