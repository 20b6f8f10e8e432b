/*
 * Ties a message-loop thread to a C++ object. AfxBeginThread makes the object and has CreateThread
 * start its thread held; once resumed, ThreadEntry calls InitInstance on the new thread and, if
 * that succeeds, Run, which pumps messages until the quit message and returns what ExitInstance
 * gives. The exit code travels from that message through m_nExitCode to ThreadEntry's return
 * value. A thread-local pointer lets AfxGetThread find the object of the calling thread.
 */
#include "wirekit/platform/kernel/WinThread.h"

#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/LastError.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"

namespace wirekit {

namespace {
thread_local CWinThread* t_thread = nullptr;
}  // namespace

const CRuntimeClass CWinThread::classCWinThread = {"CWinThread", sizeof(CWinThread), 0xFFFF, nullptr,
                                                   &CCmdTarget::classCCmdTarget};

CWinThread::CWinThread() = default;

CWinThread::~CWinThread() {
  // Null when no thread was started. Closing gives up this object's reference and does not stop a
  // running thread.
  if (m_hThread != nullptr) {
    CloseHandle(m_hThread);
  }
}

const CRuntimeClass* CWinThread::GetRuntimeClass() const { return &classCWinThread; }

const MessageMap* CWinThread::GetThisMessageMap() {
  static const MessageMap map{CCmdTarget::GetThisMessageMap(), {}};
  return &map;
}

const MessageMap* CWinThread::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  // Always start held, so that m_hThread and m_nThreadID are in place before
  // the thread runs a single line of this object.
  DWORD id = 0;
  HANDLE h = ::wirekit::CreateThread(lpSecurityAttrs, nStackSize, &ThreadEntry, this,
                                     dwCreateFlags | CREATE_SUSPENDED, &id);
  if (h == nullptr) {
    return FALSE;
  }
  m_hThread = h;
  m_nThreadID = id;
  // Once resumed, the thread may finish and delete this object, so the local handle is used and no
  // member is touched afterwards.
  if ((dwCreateFlags & CREATE_SUSPENDED) == 0) {
    ::wirekit::ResumeThread(h);
  }
  return TRUE;
}

DWORD CWinThread::ResumeThread() { return ::wirekit::ResumeThread(m_hThread); }

BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::Run() {
  while (PumpMessage()) {
  }
  return ExitInstance();
}

BOOL CWinThread::PreTranslateMessage(MSG*) { return FALSE; }

BOOL CWinThread::PumpMessage() {
  MSG msg{};
  if (!::wirekit::GetMessage(&msg, nullptr, 0, 0)) {
    // A quit message whose wParam is 3 makes Run return 3, unless ExitInstance is overridden.
    m_nExitCode = static_cast<int>(msg.wParam);
    return FALSE;
  }
  // Opened after the wait, so it spans only the handling. When the outermost scope closes with
  // nothing more posted, it pushes the output that handlers held back.
  const detail::ThreadQueue::DispatchScope scope;
  if (!PreTranslateMessage(&msg)) {
    if (msg.hwnd == nullptr) {
      DispatchThreadMessageEx(&msg);
    } else {
      ::wirekit::DispatchMessage(&msg);
    }
  }
  return TRUE;
}

int CWinThread::ExitInstance() { return m_nExitCode; }

BOOL CWinThread::DispatchThreadMessageEx(MSG* pMsg) {
  // Thread messages match entries by number alone; command ranges are for
  // command routing only, so a posted WM_COMMAND finds nothing here.
  return DispatchMapMessage(MessageKind::kThread, pMsg->message, pMsg->wParam, pMsg->lParam);
}

DWORD CWinThread::ThreadEntry(LPVOID pParam) {
  auto* self = static_cast<CWinThread*>(pParam);
  // Set before InitInstance and cleared after the delete, so overrides and destructors can call
  // AfxGetThread.
  t_thread = self;
  int code = 0;
  if (!self->InitInstance()) {
    code = self->ExitInstance();
  } else {
    code = self->Run();
  }
  // The code is already in a local, because m_nExitCode goes with the object.
  if (self->m_bAutoDelete) {
    delete self;  // the thread object releases itself on its own thread
  }
  t_thread = nullptr;
  return static_cast<DWORD>(code);
}

CWinThread* AfxBeginThread(const CRuntimeClass* pThreadClass, int, UINT nStackSize, DWORD dwCreateFlags,
                           LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  if (pThreadClass == nullptr || !pThreadClass->IsDerivedFrom(&CWinThread::classCWinThread)) {
    return nullptr;
  }
  CObject* object = pThreadClass->CreateObject();
  if (object == nullptr) {
    return nullptr;
  }
  auto* thread = static_cast<CWinThread*>(object);
  // Forcing the flag keeps CreateThread from resuming the thread itself; the caller's own flag
  // decides that below.
  if (!thread->CreateThread(dwCreateFlags | CREATE_SUSPENDED, nStackSize, lpSecurityAttrs)) {
    const int error = detail::LastSocketError();  // why it failed, past the object's teardown
    delete thread;
    detail::SetSocketError(error);
    return nullptr;
  }
  if ((dwCreateFlags & CREATE_SUSPENDED) == 0) {
    thread->ResumeThread();
  }
  return thread;
}

CWinThread* AfxGetThread() { return t_thread; }

}  // namespace wirekit
