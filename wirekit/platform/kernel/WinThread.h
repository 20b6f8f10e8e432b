// CWinThread: a message-loop thread made from its runtime class.
//
// AfxBeginThread creates the object from its CRuntimeClass and starts it;
// on return its id and handle are valid and its queue accepts messages.
// On the new thread InitInstance runs first: FALSE ends the thread (after
// ExitInstance), TRUE runs the message loop until WM_QUIT (a destroyed main
// window posts one). Then ExitInstance runs and, with m_bAutoDelete, the
// object is deleted on its own thread. m_hThread is the object's own
// reference: take RetainHandle(m_hThread) to wait for the end of a thread
// whose object deletes itself.
//
// The loop hands thread messages (no window) to the message map, matched
// by number alone (own entries before the base's; unmatched ones are
// dropped), and window messages to their window.
//
// Exceptions: a message-map handler must not throw. One that does ends the
// process at once (std::terminate, after a line on stderr that names the
// exception): the library neither carries it through its own loops nor
// swallows it.
//
// Distinct objects: safe. Shared objects: m_nThreadID and m_hThread may be
// read from any thread once AfxBeginThread has returned; everything else
// belongs to the thread itself.
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/CmdTarget.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

class CWnd;

class WIREKIT_API CWinThread : public CCmdTarget {
 public:
  static const CRuntimeClass classCWinThread;

  CWinThread();
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;
  ~CWinThread() override;

  const CRuntimeClass* GetRuntimeClass() const override;
  static const MessageMap* GetThisMessageMap();
  const MessageMap* GetMessageMap() const override;

  // Starts the thread for this object (CREATE_SUSPENDED holds it until
  // ResumeThread). FALSE when no thread could be started.
  BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
  DWORD ResumeThread();

  virtual BOOL InitInstance();
  virtual int Run();
  virtual BOOL PreTranslateMessage(MSG* pMsg);
  virtual BOOL PumpMessage();
  virtual int ExitInstance();

  operator HANDLE() const { return m_hThread; }  // NOLINT: as the framework offers it

  CWnd* m_pMainWnd = nullptr;
  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  BOOL m_bAutoDelete = TRUE;

 protected:
  // Hands a thread message to the message map; TRUE when an entry ran.
  BOOL DispatchThreadMessageEx(MSG* pMsg);

 private:
  static DWORD ThreadEntry(LPVOID pParam);
  int m_nExitCode = 0;
};

// Creates an object of `pThreadClass` (which must derive from CWinThread)
// and starts its thread. Null when it cannot be made or started.
WIREKIT_API CWinThread* AfxBeginThread(const CRuntimeClass* pThreadClass, int nPriority = THREAD_PRIORITY_NORMAL,
                                       UINT nStackSize = 0, DWORD dwCreateFlags = 0,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
// The CWinThread running on the calling thread, or null.
WIREKIT_API CWinThread* AfxGetThread();
// The library's module instance.
WIREKIT_API HINSTANCE AfxGetInstanceHandle();

}  // namespace wirekit
