#include "wirekit/netstream/NetStreamThread.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/kernel/detail/ServedWait.h"
#include "wirekit/platform/kernel/detail/ThreadQueue.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit {

namespace {

using Block = std::unique_ptr<char[]>;

// Null when memory is short: the library reports that as a refusal rather
// than by throwing.
Block NewBlock(int nSize) { return Block(new (std::nothrow) char[static_cast<std::size_t>(nSize)]); }

// Hands the head block of a non-empty list back to an owner.
Block TakeHead(CPtrList& list) { return Block(static_cast<char*>(list.RemoveHead())); }

void FreeAll(CPtrList& list) {
  while (!list.IsEmpty()) {
    TakeHead(list);
  }
}

bool StopRequested() { return detail::ThreadQueue::Current().QuitPending(); }

// Spare blocks kept on each side. The receiver's next record takes the
// block that the application's last Receive emptied; a sender whose
// application queues a few records at once finds a few.
constexpr std::size_t kReceiverSpares = 1;
constexpr std::size_t kSenderSpares = 2;

}  // namespace

const CRuntimeClass CNetStreamThread::classCNetStreamThread = {
    "CNetStreamThread", static_cast<int>(sizeof(CNetStreamThread)), 0xFFFF,
    &CreateRuntimeObject<CNetStreamThread>, &CWinThread::classCWinThread};

CNetStreamThread::CNetStreamThread() = default;

CNetStreamThread::~CNetStreamThread() { CloseConnection(); }

const CRuntimeClass* CNetStreamThread::GetRuntimeClass() const { return &classCNetStreamThread; }

const MessageMap* CNetStreamThread::GetThisMessageMap() {
  static const MessageMapEntry entries[] = {
      OnThreadMessage<&CNetStreamThread::OnSendRecord>(WM_NETSTREAM_SEND),
      OnThreadMessage<&CNetStreamThread::OnStart>(WM_NETSTREAM_START),
  };
  static const MessageMap map{CWinThread::GetThisMessageMap(), entries};
  return &map;
}

const MessageMap* CNetStreamThread::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CNetStreamThread::InitInstance() { return TRUE; }

int CNetStreamThread::ExitInstance() { return CWinThread::ExitInstance(); }

// --- the handle's thread -------------------------------------------------

int CNetStreamThread::StartServer(int nPort, int nRecordSize, int nTimeout, int bSender) {
  m_bServer = 1;
  m_nPort = nPort;
  m_nRecordSize = nRecordSize;
  m_bSender = bSender;
  if (!PostThreadMessage(m_nThreadID, WM_NETSTREAM_START, 0, 0)) {
    return 0;
  }
  if (detail::WaitServing(m_eventAccepted, static_cast<DWORD>(nTimeout)) != WAIT_OBJECT_0) {
    return 0;
  }
  if (m_bListenFailed.load(std::memory_order_acquire) != 0) {
    WSASetLastError(m_nStartError.load(std::memory_order_acquire));
    return 0;
  }
  return m_bAcceptFailed.load(std::memory_order_acquire) == 0 ? 1 : 0;
}

int CNetStreamThread::StartClient(const CString& strHost, int nPort, int nRecordSize, int bSender) {
  m_bServer = 0;
  m_strHost = strHost;
  m_nPort = nPort;
  m_nRecordSize = nRecordSize;
  m_bSender = bSender;
  PostThreadMessage(m_nThreadID, WM_NETSTREAM_START, 0, 0);
  return 1;
}

void CNetStreamThread::StopThread() {
  if (m_hThread == nullptr) {
    return;
  }
  HANDLE hThread = RetainHandle(m_hThread);
  const DWORD nThreadID = m_nThreadID;
  PostThreadMessage(nThreadID, WM_QUIT, 0, 0);
  // The worker is being stopped: a connect or send it is blocked in fails
  // at once (a quit request alone would not end it).
  if (std::shared_ptr<detail::ThreadQueue> queue = detail::ThreadQueue::Find(nThreadID)) {
    queue->Abort();
  }
  // From the post on, the worker may already have deleted this object:
  // only the two locals are used.
  detail::WaitServing(hThread, INFINITE);
  CloseHandle(hThread);
}

// --- any thread ------------------------------------------------------------

int CNetStreamThread::PutRecord(const void* pData, int nLength) {
  if (nLength < 0 || nLength > m_nRecordSize || m_bSender == 0 || (nLength > 0 && pData == nullptr)) {
    return 0;
  }
  Block block = TakeBlock();
  if (!block) {
    return 0;
  }
  if (nLength > 0) {
    std::memcpy(block.get(), pData, static_cast<std::size_t>(nLength));
  }
  std::memset(block.get() + nLength, 0, static_cast<std::size_t>(m_nRecordSize - nLength));
  // Counted before it is queued, so the answer to it can never come first.
  m_nUnanswered.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(m_csToSend);
    m_listToSend.AddTail(block.release());
  }
  m_eventRecordQueued.SetEvent();
  return 1;
}

int CNetStreamThread::GetRecord(void* pBuffer, int nSize) {
  // A caller that polls an empty queue need not contend with the worker
  // for the lock; the test that counts is the one made under it.
  if (pBuffer == nullptr || nSize < m_nRecordSize || m_nReceived.load(std::memory_order_acquire) == 0) {
    return 0;
  }
  Block block;
  {
    std::lock_guard lock(m_csReceived);
    if (m_listReceived.IsEmpty()) {
      return 0;
    }
    block = TakeHead(m_listReceived);
    m_nReceived.store(m_listReceived.GetCount(), std::memory_order_release);
  }
  std::memcpy(pBuffer, block.get(), static_cast<std::size_t>(m_nRecordSize));
  m_spares.Put(std::move(block), kReceiverSpares);
  return m_nRecordSize;
}

Block CNetStreamThread::TakeBlock() {
  Block block = m_spares.Take();
  return block ? std::move(block) : NewBlock(m_nRecordSize);
}

// --- worker thread -----------------------------------------------------------

void CNetStreamThread::OnStart(WPARAM, LPARAM) {
  if (m_bServer != 0) {
    BeginListen();
  } else {
    BeginConnect();
  }
}

int CNetStreamThread::BeginListen() {
  if (m_nPort < 0) {
    FailStart(WSAEINVAL);
    return 0;
  }
  m_pListenSocket = std::make_unique<CNetStreamListenSocket>(this);
  m_pListenSocket->UseTls(m_pTls);
  m_pListenSocket->SetLiveness(m_liveness);  // the accepted peer inherits it
  if (!m_pListenSocket->Create(static_cast<UINT>(m_nPort), SOCK_STREAM, FD_ALL_EVENTS, m_strBindAddress) ||
      !m_pListenSocket->Listen(5)) {
    NoteTlsError(m_pListenSocket->GetTlsError());
    FailStart(WSAGetLastError());  // the half-made socket stays until teardown
    return 0;
  }
  CString address;
  UINT port = 0;
  if (m_pListenSocket->GetSockNameEx(address, port)) {
    m_nLocalPort.store(static_cast<int>(port), std::memory_order_release);
  }
  SetState(NetStreamState::kListening);
  return 1;
}

int CNetStreamThread::BeginConnect() {
  if (m_nPort < 0) {
    FailStart(WSAEINVAL);
    return 0;
  }
  SetState(NetStreamState::kConnecting);
  m_pDataSocket = std::make_unique<CNetStreamDataSocket>(this);
  m_pDataSocket->SetConnectTimeout(m_dwConnectTimeout);
  m_pDataSocket->SetLiveness(m_liveness);
  m_pDataSocket->UseTls(m_pTls);
  if (!m_pDataSocket->Create(0, SOCK_STREAM, FD_ALL_EVENTS) ||
      !m_pDataSocket->Connect(m_strHost, static_cast<UINT>(m_nPort))) {
    const int error = WSAGetLastError();
    NoteTlsError(m_pDataSocket->GetTlsError());
    FailStart(error);  // the unconnected socket stays until teardown
    return 0;
  }
  SetState(NetStreamState::kConnected);
  if (m_bSender == 0) {
    LendRecordBlock();  // before the token: the first record goes straight into it
    SendToken();
  }
  return 1;
}

void CNetStreamThread::FailStart(int error) {
  // Stored before the state, so that whoever sees Idle also sees why.
  m_nStartError.store(error != 0 ? error : WSAEINVAL, std::memory_order_release);
  SetState(NetStreamState::kIdle);
  if (m_bServer != 0) {
    // Nothing will ever be accepted: end a waiting StartServer now, even one
    // that waits without limit.
    m_bListenFailed.store(1, std::memory_order_release);
    m_eventAccepted.SetEvent();
  }
}

void CNetStreamThread::OnSocketAccept() {
  if (!m_pListenSocket) {
    return;
  }
  auto pDataSocket = std::make_unique<CNetStreamDataSocket>(this);
  if (!m_pListenSocket->Accept(*pDataSocket)) {
    NoteTlsError(pDataSocket->GetTlsError());
    m_bAcceptFailed.store(1, std::memory_order_release);
    return;  // listening goes on; the next connection tries again
  }
  if (m_pTls) {
    // A TLS peer is the stream's only once its handshake has ended: a
    // connection that fails it (or never finishes it) must not take the
    // one place.
    m_handshaking.push_back(std::move(pDataSocket));
    return;
  }
  TakePeer(std::move(pDataSocket));
}

void CNetStreamThread::TakePeer(std::unique_ptr<CNetStreamDataSocket> pSocket) {
  m_pDataSocket = std::move(pSocket);
  // One peer per stream: with the listening socket gone, later clients are
  // refused by the system.
  m_pListenSocket->Close();
  m_pListenSocket.reset();
  m_bAcceptFailed.store(0, std::memory_order_release);
  SetState(NetStreamState::kConnected);
  m_eventAccepted.SetEvent();
  if (m_bSender == 0) {
    LendRecordBlock();  // before the token: the first record goes straight into it
    SendToken();
  }
}

void CNetStreamThread::OnSocketConnect(CNetStreamDataSocket* pSocket, int nErrorCode) {
  const auto it = std::find_if(m_handshaking.begin(), m_handshaking.end(),
                               [&](const std::unique_ptr<CNetStreamDataSocket>& p) { return p.get() == pSocket; });
  if (it == m_handshaking.end()) {
    return;  // a client's connect, reported by its own blocking call
  }
  std::unique_ptr<CNetStreamDataSocket> socket = std::move(*it);
  m_handshaking.erase(it);
  if (nErrorCode != 0 || !m_pListenSocket) {
    // Dropped, inside its own notice: the socket layer allows that, and
    // nothing touches it afterwards.
    NoteTlsError(socket->GetTlsError());
    m_bAcceptFailed.store(1, std::memory_order_release);
    return;
  }
  TakePeer(std::move(socket));
  m_handshaking.clear();  // the others lost the race for the one place
}

void CNetStreamThread::NoteTlsError(const CString& strError) { m_tlsError.Note(strError); }

CString CNetStreamThread::GetTlsError() const { return m_tlsError.Get(); }

void CNetStreamThread::OnSocketReceive() {
  if (!m_pDataSocket) {
    return;
  }
  if (m_bSender != 0) {
    ReceiveToken();
  } else {
    ReceiveRecord();
  }
}

void CNetStreamThread::OnSocketClose() {
  if (GetState() == NetStreamState::kConnected) {
    SetState(NetStreamState::kPeerClosed);
  }
}

void CNetStreamThread::ReceiveToken() {
  char token[kTokenSize];
  // Only a whole token counts; a part stays in the socket until the rest
  // has come.
  if (m_pDataSocket->Receive(token, kTokenSize, MSG_PEEK) < kTokenSize ||
      m_pDataSocket->Receive(token, kTokenSize, 0) < kTokenSize) {
    return;
  }
  if (m_nInFlight > 0) {
    --m_nInFlight;
    m_nUnanswered.fetch_sub(1, std::memory_order_acq_rel);
  }
  OnSendRecord(0, 0);
}

void CNetStreamThread::ReceiveRecord() {
  // The record under way fills its lent block as its bytes come; a part
  // stays there, unanswered, and the socket notifies again only when more
  // has come. No block (memory was short): try again on the next notice.
  if (!m_pLentBlock && !LendRecordBlock()) {
    return;
  }
  if (m_pDataSocket->GetLentReceiveCount() < m_nRecordSize) {
    return;
  }
  m_pDataSocket->ReclaimReceiveBuffer();
  {
    std::lock_guard lock(m_csReceived);
    m_listReceived.AddTail(m_pLentBlock.release());
    m_nReceived.store(m_listReceived.GetCount(), std::memory_order_release);
  }
  LendRecordBlock();  // before the token, which lets the next record come
  SendToken();
}

bool CNetStreamThread::LendRecordBlock() {
  Block block = TakeBlock();
  if (!block) {
    return false;
  }
  if (!m_pDataSocket->LendReceiveBuffer(block.get(), m_nRecordSize)) {
    m_spares.Put(std::move(block), kReceiverSpares);
    return false;
  }
  m_pLentBlock = std::move(block);
  return true;
}

void CNetStreamThread::SendToken() {
  static constexpr char kToken[kTokenSize] = {};
  m_pDataSocket->Send(kToken, kTokenSize, 0);  // a lost token only stops the stream, as a lost peer does
}

void CNetStreamThread::OnSendRecord(WPARAM, LPARAM) {
  Block block = WaitForRecord();
  if (!block) {
    return;
  }
  ++m_nInFlight;
  if (m_pDataSocket) {
    m_pDataSocket->Send(block.get(), m_nRecordSize, 0);  // a record whose send fails is lost
  }
  m_spares.Put(std::move(block), kSenderSpares);
}

std::unique_ptr<char[]> CNetStreamThread::WaitForRecord() {
  HANDLE hQueued = m_eventRecordQueued;
  for (;;) {
    {
      std::lock_guard lock(m_csToSend);
      if (!m_listToSend.IsEmpty()) {
        return TakeHead(m_listToSend);
      }
    }
    if (StopRequested()) {
      return nullptr;
    }
    // Ends when a record is queued or a message (the quit request among
    // them) is posted to this thread.
    const DWORD r = MsgWaitForMultipleObjects(1, &hQueued, FALSE, INFINITE, QS_ALLPOSTMESSAGE);
    if (r == WAIT_OBJECT_0 + 1 && !StopRequested()) {
      // Some other message waits its turn and would end every such wait at
      // once: wait for a record alone, and look for a stop each period.
      WaitForSingleObject(hQueued, kRecordPollMs);
    }
  }
}

void CNetStreamThread::CloseConnection() {
  m_handshaking.clear();
  if (m_pListenSocket) {
    m_pListenSocket->Close();
    m_pListenSocket.reset();
  }
  m_pDataSocket.reset();
  m_pLentBlock.reset();  // after the socket that it was lent to
  {
    std::lock_guard lock(m_csReceived);
    FreeAll(m_listReceived);
  }
  {
    std::lock_guard lock(m_csToSend);
    FreeAll(m_listToSend);
  }
}

}  // namespace wirekit
