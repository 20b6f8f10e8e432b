#include "wirekit/platform/kernel/Thread.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include "wirekit/platform/kernel/detail/KernelObject.h"
#include "wirekit/platform/kernel/detail/LastError.h"
#include "wirekit/platform/kernel/detail/ThreadEnd.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"

namespace wirekit {

namespace {

struct StartInfo {
  detail::ThreadObject* object;
  std::shared_ptr<detail::ThreadQueue> queue;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

void ThreadMain(StartInfo info) {
  // Signals belong to the application's threads; the layer's threads never
  // take one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  detail::ThreadQueue::Adopt(std::move(info.queue));
  // A thread starts with a clear last error, which is all that the socket
  // layer needs of a new thread.
  detail::SetSocketError(0);
  detail::KernelObject* resume = &info.object->m_resume;
  detail::WaitAny(&resume, 1, INFINITE);

  const DWORD code = info.routine(info.parameter);
  info.object->m_exitCode.store(code);
  detail::RunThreadEndHook();
  // Retire first, so that once the handle is signalled posts to the ended
  // thread fail.
  detail::ThreadQueue::Retire();
  detail::BeginThreadEnd();
  info.object->Signal();
  info.object->Release();
  detail::EndThreadEnd();
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, std::size_t, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, DWORD* lpThreadId) {
  if (lpStartAddress == nullptr) {
    return nullptr;
  }
  detail::ReapFinishedThreads();
  // Everything the new thread needs a descriptor for is made here, so that
  // a shortage fails this call instead of leaving a thread that can never
  // be woken or waited for.
  auto queue = detail::ThreadQueue::Make();
  if (!queue) {
    return nullptr;  // the last socket error tells why
  }
  auto* object = new detail::ThreadObject;  // owned by the returned handle
  if (!object->Valid() || !object->m_resume.Valid()) {
    detail::SetSocketError(detail::WsaErrorFromErrno(errno));
    object->Release();
    return nullptr;
  }
  object->m_id = queue->Id();
  // The handle comes first: once the thread runs, nothing may fail any more.
  HANDLE handle = detail::NewHandle(object);
  if (handle == nullptr) {
    return nullptr;
  }
  object->AddRef();  // the thread's own reference, dropped as it ends
  if ((dwCreationFlags & CREATE_SUSPENDED) == 0) {
    object->m_resume.Signal();
  }
  try {
    object->m_thread = std::thread(ThreadMain, StartInfo{object, std::move(queue), lpStartAddress, lpParameter});
  } catch (const std::system_error&) {
    object->Release();
    CloseHandle(handle);
    detail::SetSocketError(WSAENOBUFS);
    return nullptr;
  }
  if (lpThreadId != nullptr) {
    *lpThreadId = object->m_id;
  }
  return handle;
}

DWORD ResumeThread(HANDLE hThread) {
  detail::KernelRef ref = detail::LookupHandle(hThread);
  auto* object = dynamic_cast<detail::ThreadObject*>(ref.get());
  if (object == nullptr) {
    return static_cast<DWORD>(-1);
  }
  object->m_resume.Signal();
  return 1;
}

DWORD GetCurrentThreadId() { return detail::ThreadQueue::Current().Id(); }

void Sleep(DWORD dwMilliseconds) {
  if (detail::ThreadQueue* queue = detail::ThreadQueue::CurrentIfAny(); queue != nullptr) {
    queue->PushHeldOutput();  // nothing waits for a thread that sleeps
  }
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}

BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<detail::ThreadQueue> queue = detail::ThreadQueue::Find(idThread);
  if (!queue) {
    return FALSE;
  }
  const MSG msg{nullptr, Msg, wParam, lParam, 0, {0, 0}};
  return queue->Post(msg) ? TRUE : FALSE;
}

void PostQuitMessage(int nExitCode) {
  const MSG msg{nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0, 0, {0, 0}};
  detail::ThreadQueue::Current().Post(msg);
}

BOOL GetMessage(LPMSG lpMsg, HWND, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  detail::ThreadQueue& queue = detail::ThreadQueue::Current();
  for (;;) {
    queue.RunPending();
    if (queue.Peek(lpMsg, wMsgFilterMin, wMsgFilterMax, true)) {
      return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    }
    queue.Wait(-1, wMsgFilterMin, wMsgFilterMax);
  }
}

BOOL PeekMessage(LPMSG lpMsg, HWND, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  detail::ThreadQueue& queue = detail::ThreadQueue::Current();
  queue.RunPending();
  if (queue.Peek(lpMsg, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0)) {
    return TRUE;
  }
  queue.PushHeldOutput();  // the loop has run out of work for now
  return FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

}  // namespace wirekit
