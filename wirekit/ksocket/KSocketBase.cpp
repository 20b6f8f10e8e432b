#include "wirekit/ksocket/KSocketBase.h"

#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/Callback.h"
#include "wirekit/platform/kernel/detail/ServedWait.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit {

namespace {

// Waits without limit until `s` is readable. A closesocket from another
// thread ends the wait (as readiness or failure); handles are never reused,
// so a handle closed before the wait began makes it fail at once instead of
// waiting on somebody else's socket.
bool WaitReadable(SOCKET s, fd_set* readSet) {
  FdSetZero(readSet);
  FdSetAdd(s, readSet);
  if (::wirekit::select(0, readSet, nullptr, nullptr, nullptr) == SOCKET_ERROR) {
    (void)WSAGetLastError();  // any failure ends the wait the same way
    return false;
  }
  return true;
}

}  // namespace

CKSocketBase::~CKSocketBase() { DestroyBase(); }

int CKSocketBase::CreateThread() {
  DestroyThread();
  DWORD id = 0;
  m_hThread = ::wirekit::CreateThread(nullptr, 0, &cbThreadSelect, this, 0, &id);
  if (m_hThread == nullptr) {
    return 0;
  }
  m_dwThreadID = id;
  return 1;
}

DWORD CKSocketBase::ThreadProc() {
  bool stop = false;
  for (;;) {
    if (detail::RunCallback([this] { return ThreadRun(); }) == 0) {
      stop = true;
    }
    // Empty the queue without waiting; the quit request ends the loop at
    // once and leaves whatever is behind it in the queue.
    MSG msg{};
    while (::wirekit::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        return 0;
      }
    }
    if (stop) {
      return 0;
    }
  }
}

int CKSocketBase::GetMessage(MSG* pMsg) {
  return ::wirekit::PeekMessage(pMsg, nullptr, 0, 0, PM_REMOVE) != FALSE ? 1 : 0;
}

void CKSocketBase::Destroy() { DestroyBase(); }

BOOL CKSocketBase::SetTls(const TlsSettings& settings) {
  return detail::ReadTlsSettings(settings, &m_pTls, &m_strTlsError);
}

void CKSocketBase::ClearTls() { m_pTls.reset(); }

void CKSocketBase::DestroyBase() {
  const SOCKET s = m_hSocket.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    ::wirekit::closesocket(s);
  }
  ::wirekit::Sleep(0);
  DestroyThread();
}

DWORD CKSocketBase::cbThreadSelect(LPVOID pParam) { return static_cast<CKSocketBase*>(pParam)->ThreadProc(); }

void CKSocketBase::DestroyThread() {
  if (m_hThread == nullptr) {
    return;
  }
  // The second request reaches a ThreadRun that took the first one itself
  // through GetMessage.
  ::wirekit::PostThreadMessage(m_dwThreadID, WM_QUIT, 0, 0);
  ::wirekit::Sleep(10);
  ::wirekit::PostThreadMessage(m_dwThreadID, WM_QUIT, 0, 0);
  // Serving what the watcher's step sends to this thread meanwhile: a
  // derived ThreadRun may write a debug line to a control of ours.
  detail::WaitServing(m_hThread, INFINITE);
  ::wirekit::CloseHandle(m_hThread);
  m_hThread = nullptr;
  m_dwThreadID = 0;
}

int CKSocketBase::_CheckAccept() {
  const SOCKET s = m_hSocket;
  if (s == INVALID_SOCKET) {
    return 0;
  }
  fd_set readSet;
  return WaitReadable(s, &readSet) ? 1 : 0;
}

int CKSocketBase::_CheckReceive() {
  const SOCKET s = m_hSocket;
  if (s == INVALID_SOCKET) {
    return 0;
  }
  fd_set readSet;
  if (!WaitReadable(s, &readSet)) {
    return 0;
  }
  // Read the field again: Destroy sets it to INVALID_SOCKET before closing.
  return FdSetHas(m_hSocket, &readSet) ? 1 : 0;
}

}  // namespace wirekit
