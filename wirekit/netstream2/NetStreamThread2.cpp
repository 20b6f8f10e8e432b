#include "wirekit/netstream2/NetStreamThread2.h"

#include <algorithm>
#include <utility>

#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/ServedWait.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/window/Window.h"
#include "wirekit/window/GenericWnd.h"

namespace wirekit {

const CRuntimeClass CNetStreamThread2::classCNetStreamThread2 = {
    "CNetStreamThread2", sizeof(CNetStreamThread2), 0xFFFF, &CreateRuntimeObject<CNetStreamThread2>,
    &CWinThread::classCWinThread};

CNetStreamThread2::CNetStreamThread2() : m_link(std::make_shared<detail::NetStream2Link>()) {}

CNetStreamThread2::~CNetStreamThread2() {
  m_link->Detach();
  ReleaseSockets();
  m_eventDone.SetEvent();
  m_pMainWnd = nullptr;
  m_pWnd.reset();  // destroys the hidden window when the loop ended without closing it
  m_link->WorkerEnded();
}

const CRuntimeClass* CNetStreamThread2::GetRuntimeClass() const { return &classCNetStreamThread2; }

const MessageMap* CNetStreamThread2::GetThisMessageMap() {
  static const MessageMapEntry entries[] = {
      OnThreadMessage<&CNetStreamThread2::OnAcceptRequest>(WM_NETSTREAM2_ACCEPT),
      OnThreadMessage<&CNetStreamThread2::OnListenRequest>(WM_NETSTREAM2_LISTEN),
      OnThreadMessage<&CNetStreamThread2::OnConnectRequest>(WM_NETSTREAM2_CONNECT),
      OnThreadMessage<&CNetStreamThread2::OnUser1Request>(WM_NETSTREAM2_USER1),
      OnThreadMessage<&CNetStreamThread2::OnUser2Request>(WM_NETSTREAM2_USER2),
      OnThreadMessage<&CNetStreamThread2::OnCloseRequest>(WM_NETSTREAM2_CLOSE),
      OnThreadMessage<&CNetStreamThread2::OnRunRequest>(WM_NETSTREAM2_RUN),
      CommandRangeEntry<&CNetStreamThread2::OnCommandRange>(1, 100),
  };
  static const MessageMap map{CWinThread::GetThisMessageMap(), entries};
  return &map;
}

const MessageMap* CNetStreamThread2::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CNetStreamThread2::InitInstance() {
  if (m_eventDone.m_hObject == nullptr) {
    // No descriptor was left for the event: nothing could ever be reported,
    // so the worker ends at once and the owner's Create fails.
    m_link->SetStarted(false);
    return FALSE;
  }
  // The window comes before the start-up signal: a worker without it could
  // not be ended through it, so its failure has to fail the owner's Create.
  auto wnd = std::make_unique<CGenericWnd>();
  const bool made = wnd->Create("NETSTREAM", "NetStream", 0, 0, 0, nullptr, nullptr) != 0;
  if (made) {
    m_hWndHidden = wnd->m_hWnd;
    m_pWnd = std::move(wnd);
    m_pMainWnd = m_pWnd.get();
  }
  m_link->SetStarted(made);
  m_eventDone.SetEvent();
  return made ? TRUE : FALSE;
}

int CNetStreamThread2::ExitInstance() { return CWinThread::ExitInstance(); }

CNetStreamThread2* CNetStreamThread2::BeginWorker() {
  // Started held, so that the event and the handle are taken before the
  // thread runs: a worker whose start-up fails deletes itself at once.
  CWinThread* thread = AfxBeginThread(&classCNetStreamThread2, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
  if (thread == nullptr) {
    return nullptr;
  }
  auto* worker = static_cast<CNetStreamThread2*>(thread);
  const std::shared_ptr<detail::NetStream2Link> link = worker->m_link;
  const HANDLE hDone = RetainHandle(worker->m_eventDone.m_hObject);
  const HANDLE hThread = RetainHandle(worker->m_hThread);
  worker->ResumeThread();
  if (hDone != nullptr) {
    detail::WaitServing(hDone, INFINITE);
    CloseHandle(hDone);
  }
  if (!link->Started()) {
    // It is ending by itself; wait, so that no thread outlives the failure.
    detail::WaitServing(hThread, INFINITE);
    worker = nullptr;
    WSASetLastError(hDone == nullptr ? WSAEMFILE : WSAENOBUFS);
  }
  CloseHandle(hThread);
  return worker;
}

void CNetStreamThread2::EndWorker(CNetStreamThread2* pWorker) {
  if (pWorker == nullptr) {
    return;
  }
  // Everything needed is taken first: once the steps below begin, the
  // worker may end and delete itself at any moment.
  const HANDLE hThread = RetainHandle(pWorker->m_hThread);
  const HWND hWnd = pWorker->m_hWndHidden;
  const DWORD id = pWorker->m_nThreadID;
  const std::shared_ptr<detail::NetStream2Link> link = pWorker->m_link;
  const bool onWorker = GetCurrentThreadId() == id;

  link->BeginEnding();  // a loop ends after its current pass; a pause ends now
  if (!onWorker) {
    // A connect, accept or send in progress on the worker fails at once, so
    // the callback that made it, if any, can return.
    if (std::shared_ptr<detail::ThreadQueue> queue = detail::ThreadQueue::Find(id)) {
      queue->Abort();
    }
  }
  // Waits for a running callback, serving what it sends to this thread
  // meanwhile (a debug line, a message to a window of ours); none starts
  // afterwards.
  link->Detach();
  PostMessage(hWnd, WM_CLOSE, 0, 0);
  if (!onWorker) {
    detail::WaitServing(hThread, kNetStream2EndWait);
  }
  CloseHandle(hThread);
}

int CNetStreamThread2::RequestConnect(CString strHost, int nPort, DWORD dwTimeout, DWORD dwRecordSize,
                                      CNetStream2* pStream) {
  m_strHost = std::move(strHost);
  m_nPort = nPort;
  m_nRecordSize = dwRecordSize;
  m_link->Attach(pStream);
  if (!PostThreadMessage(m_nThreadID, WM_NETSTREAM2_CONNECT, 0, 0)) {
    return 0;
  }
  return AwaitRequest(dwTimeout);
}

int CNetStreamThread2::RequestListen(int nPort, DWORD dwTimeout, DWORD dwRecordSize, CNetStream2* pStream) {
  m_nPort = nPort;
  m_nRecordSize = dwRecordSize;
  m_link->Attach(pStream);
  if (!PostThreadMessage(m_nThreadID, WM_NETSTREAM2_LISTEN, 0, 0)) {
    return 0;
  }
  return AwaitRequest(dwTimeout);
}

int CNetStreamThread2::AwaitRequest(DWORD dwTimeout) {
  if (detail::WaitServing(m_eventDone, dwTimeout) != WAIT_OBJECT_0) {
    WSASetLastError(WSAETIMEDOUT);
    return 0;
  }
  if (m_bSuccess.load() == 0) {
    // The worker's failure happened on its own thread; its error is told
    // to this one.
    if (const int error = m_nStartError.load()) {
      WSASetLastError(error);
    }
    return 0;
  }
  return 1;
}

void CNetStreamThread2::SignalFailure() {
  m_nStartError = WSAGetLastError();
  m_bSuccess = 0;
  m_eventDone.SetEvent();
}

int CNetStreamThread2::Send(const void* pData) {
  CNetStream2DataSocket* socket = nullptr;
  {
    std::lock_guard lock(m_sendMutex);
    socket = m_pDataSocket;
    if (socket == nullptr) {
      return 0;
    }
    ++socket->m_nSenders;  // keeps the worker from deleting it under us
  }
  const int sent = socket->SendRecord(pData);
  // Notified under the lock: once it is released the worker may delete the
  // socket, and itself with it.
  std::lock_guard lock(m_sendMutex);
  --socket->m_nSenders;
  m_sendersLeft.notify_all();
  return sent;
}

void CNetStreamThread2::OnSocketReceive(CNetStream2DataSocket* pSocket, BYTE* pData, int nLength) {
  m_link->Deliver([&](CNetStream2& stream) { stream.OnReceive(pData, nLength); });
  if (nLength <= 0) {
    // Told once, and nothing more can come: a client that connects and
    // leaves would otherwise cost the server a descriptor and a record
    // buffer every time, until the close request.
    ReleaseEnded(pSocket);
  }
}

void CNetStreamThread2::OnAcceptRequest(WPARAM, LPARAM) {
  if (!m_pListenSocket || !m_pListenSocket->ConnectionWaiting()) {
    return;
  }
  auto socket = std::make_unique<CNetStream2DataSocket>(this, m_nRecordSize);
  if (m_pListenSocket->Accept(*socket)) {
    if (m_pTls) {
      m_handshaking.push_back(std::move(socket));  // accepted once its handshake has ended
      return;
    }
    AcceptedConnection(std::move(socket));
    return;
  }
  // This accept alone has failed (most often for lack of descriptors, when
  // the listening socket tries again by itself a moment later): listening
  // and the current connection go on.
  NoteTlsError(socket->GetTlsError());
  SignalFailure();
}

void CNetStreamThread2::AcceptedConnection(std::unique_ptr<CNetStream2DataSocket> pSocket) {
  SetCurrent(pSocket.get());  // before the signal: Create's caller may send at once
  m_dataSockets.push_back(std::move(pSocket));
  m_bSuccess = 1;
  m_eventDone.SetEvent();
}

void CNetStreamThread2::OnSocketConnect(CNetStream2DataSocket* pSocket, int nErrorCode) {
  const auto it = std::find_if(m_handshaking.begin(), m_handshaking.end(),
                               [&](const std::unique_ptr<CNetStream2DataSocket>& p) { return p.get() == pSocket; });
  if (it == m_handshaking.end()) {
    return;  // a client's connect, reported by its own blocking call
  }
  std::unique_ptr<CNetStream2DataSocket> socket = std::move(*it);
  m_handshaking.erase(it);
  if (nErrorCode == 0) {
    AcceptedConnection(std::move(socket));
    return;
  }
  // That accept has failed, as a failed accept does: listening goes on.
  NoteTlsError(socket->GetTlsError());
  WSASetLastError(nErrorCode);
  SignalFailure();
  socket->Close();
}

void CNetStreamThread2::NoteTlsError(const CString& strError) { m_tlsError.Note(strError); }

CString CNetStreamThread2::GetTlsError() const { return m_tlsError.Get(); }

void CNetStreamThread2::OnListenRequest(WPARAM, LPARAM) {
  m_pListenSocket.reset();
  auto socket = std::make_unique<CNetStream2ListenSocket>(m_nThreadID);
  socket->UseTls(m_pTls);  // given to every connection it accepts
  socket->SetLiveness(m_liveness);  // every accepted connection inherits it
  if (socket->Create(static_cast<UINT>(m_nPort), SOCK_STREAM, FD_ALL_EVENTS, m_strBindAddress) && socket->Listen(5)) {
    CString address;
    UINT port = 0;
    if (socket->GetSockNameEx(address, port)) {
      m_nLocalPort = static_cast<int>(port);
    }
    m_pListenSocket = std::move(socket);
    return;  // the request's answer is the first accept
  }
  SignalFailure();
}

void CNetStreamThread2::OnConnectRequest(WPARAM, LPARAM) {
  auto socket = std::make_unique<CNetStream2DataSocket>(this, m_nRecordSize);
  socket->SetConnectTimeout(m_dwConnectTimeout);
  socket->SetLiveness(m_liveness);
  socket->UseTls(m_pTls);
  if (socket->Create(0, SOCK_STREAM, FD_ALL_EVENTS) && socket->Connect(m_strHost, static_cast<UINT>(m_nPort))) {
    SetCurrent(socket.get());
    m_dataSockets.push_back(std::move(socket));
    m_bSuccess = 1;
    m_eventDone.SetEvent();
    return;
  }
  const int error = WSAGetLastError();
  NoteTlsError(socket->GetTlsError());
  WSASetLastError(error);
  SignalFailure();
}

void CNetStreamThread2::OnUser1Request(WPARAM wParam, LPARAM lParam) {
  m_link->Deliver([&](CNetStream2& stream) {
    stream.OnMsgUser1(static_cast<UINT>(wParam), static_cast<long>(lParam));
  });
}

void CNetStreamThread2::OnUser2Request(WPARAM wParam, LPARAM lParam) {
  m_link->Deliver([&](CNetStream2& stream) {
    stream.OnMsgUser2(static_cast<UINT>(wParam), static_cast<long>(lParam));
  });
}

void CNetStreamThread2::OnCloseRequest(WPARAM, LPARAM) {
  m_link->Detach();
  m_bClosed = true;
  ReleaseSockets();
  m_eventDone.SetEvent();
}

void CNetStreamThread2::OnRunRequest(WPARAM wParam, LPARAM) {
  const auto pause = static_cast<DWORD>(wParam);  // an unsigned count, as posted
  const std::uint64_t loop = m_link->BeginLoop();
  // After the close request there is no owner to run for: the request is
  // refused, and counts as a loop that has ended.
  if (!m_bClosed) {
    do {
      if (!m_link->Deliver([](CNetStream2& stream) { stream.OnRun(); })) {
        break;
      }
      m_link->Pause(loop, pause);
    } while (m_link->KeepLooping(loop));
  }
  m_link->EndLoop(loop);
}

void CNetStreamThread2::OnCommandRange(UINT nID) {
  m_link->Deliver([&](CNetStream2& stream) { stream.OnCommand(nID); });
}

void CNetStreamThread2::SetCurrent(CNetStream2DataSocket* pSocket) {
  if (pSocket != nullptr) {
    // Records flow one way: the receiving end acknowledges at once, so a
    // sender with Nagle's algorithm never waits for a delayed one.
    const int on = 1;
    setsockopt(pSocket->m_hSocket, IPPROTO_TCP, TCP_ACK_PROMPTLY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  std::lock_guard lock(m_sendMutex);
  m_pDataSocket = pSocket;
}

void CNetStreamThread2::ReleaseSockets() {
  m_handshaking.clear();  // no send can use them: they were never current
  m_pListenSocket.reset();
  SetCurrent(nullptr);
  std::vector<std::unique_ptr<CNetStream2DataSocket>> sockets = std::move(m_dataSockets);
  m_dataSockets.clear();
  for (std::unique_ptr<CNetStream2DataSocket>& socket : sockets) {
    ReleaseDataSocket(std::move(socket));
  }
}

void CNetStreamThread2::ReleaseEnded(CNetStream2DataSocket* pSocket) {
  const auto it = std::find_if(m_dataSockets.begin(), m_dataSockets.end(),
                               [&](const std::unique_ptr<CNetStream2DataSocket>& p) { return p.get() == pSocket; });
  if (it == m_dataSockets.end()) {
    return;  // released already (the close request, the teardown)
  }
  std::unique_ptr<CNetStream2DataSocket> socket = std::move(*it);
  m_dataSockets.erase(it);
  if (m_pDataSocket == pSocket) {
    SetCurrent(nullptr);
  }
  ReleaseDataSocket(std::move(socket));
}

void CNetStreamThread2::ReleaseDataSocket(std::unique_ptr<CNetStream2DataSocket> pSocket) {
  // A send on another thread may still be inside the socket: the close
  // makes it fail, and the object goes once that send has left it.
  pSocket->Close();
  std::unique_lock lock(m_sendMutex);
  m_sendersLeft.wait(lock, [&] { return pSocket->m_nSenders == 0; });
  lock.unlock();
  pSocket.reset();
}

}  // namespace wirekit
