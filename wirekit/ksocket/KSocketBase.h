// CKSocketBase: one blocking socket and one watcher thread.
//
// The watcher calls the virtual ThreadRun over and over, emptying its own
// message queue after every call, until ThreadRun returns 0 or a quit
// request (WM_QUIT) is taken from the queue. A derived class puts its
// waiting into ThreadRun; _CheckAccept and _CheckReceive wait on the socket
// for it. ThreadRun runs before the queue is first read, so a quit request is
// noticed only between two calls; any other message is dropped unread unless
// ThreadRun takes it with GetMessage.
//
// Ownership: the object owns its socket and its watcher alone; neither is
// copyable. Destroy (and the destructor) closes the socket, which ends a
// wait in progress on it, then posts the quit request and waits for the
// watcher without limit, serving meanwhile what other threads send to the
// calling thread's windows (a ThreadRun that writes a debug line to a
// control of that thread finishes, and so does Destroy). A class derived
// from this one must call Destroy in
// its own destructor: the watcher calls ThreadRun, which must not outlive
// the derived part of the object.
//
// Exceptions: ThreadRun must not throw. One that does ends the process at
// once (std::terminate, after a line on stderr that names the exception): the
// library neither carries it through its own loops nor swallows it.
//
// Distinct objects: safe. Shared objects: CreateThread, DestroyThread and
// Destroy belong to the owning thread (never the watcher, as they wait for
// its end); the socket handle is the one field the watcher shares, read and
// written whole.
#pragma once

#include <atomic>
#include <memory>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/TlsSettings.h"
#include "wirekit/platform/socket/detail/SocketNotifierFwd.h"

namespace wirekit {

class WIREKIT_API CKSocketBase {
 public:
  CKSocketBase() = default;
  CKSocketBase(const CKSocketBase&) = delete;
  CKSocketBase& operator=(const CKSocketBase&) = delete;
  virtual ~CKSocketBase();

  SOCKET GetSocket() const { return m_hSocket; }

  // Ends a running watcher, then starts a new one. 1 started, 0 failed.
  int CreateThread();
  // The watcher loop; runs on the watcher thread. Always 0.
  DWORD ThreadProc();
  // Takes the next message of the calling thread's queue without waiting.
  // Nonzero when one was taken, 0 when the queue was empty.
  int GetMessage(MSG* pMsg);

  // Closes the socket, yields once, ends the watcher. May be repeated.
  virtual void Destroy();

  // TLS for the sockets of every later Create (TlsSettings.h); the files
  // are read here. FALSE when they cannot be used (WSAETLSFAILED,
  // GetTlsError says why) or the build has no TLS (WSAEPROTONOSUPPORT).
  // A listener gives its settings to the streams that accept from it.
  // ClearTls makes later sockets plain again.
  BOOL SetTls(const TlsSettings& settings);
  void ClearTls();
  // Why the last TLS failure of this object happened, in words; empty
  // while none did.
  CString GetTlsError() const { return m_strTlsError; }

 protected:
  // Called over and over on the watcher; 0 ends the watcher.
  virtual int ThreadRun() = 0;

  static DWORD cbThreadSelect(LPVOID pParam);
  // Posts the quit request twice (10 ms apart), waits for the watcher
  // without limit and releases its handle.
  void DestroyThread();
  // Waits without limit until the socket is readable: 1 when the wait ended
  // without failure, 0 when there is no socket or the wait failed.
  int _CheckAccept();
  // As _CheckAccept, and 1 only if the socket, read again after the wait,
  // is in the readable set: a socket closed during the wait yields 0.
  int _CheckReceive();

  std::atomic<SOCKET> m_hSocket{INVALID_SOCKET};
  HANDLE m_hThread = nullptr;
  DWORD m_dwThreadID = 0;
  std::shared_ptr<const detail::TlsConfig> m_pTls;  // null: plain
  CString m_strTlsError;

 private:
  // The steps of the base Destroy, also run by the destructor.
  void DestroyBase();
};

}  // namespace wirekit
