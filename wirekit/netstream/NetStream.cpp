#include "wirekit/netstream/NetStream.h"

#include "wirekit/netstream/NetStreamThread.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit {

namespace {

constexpr int kMaxPort = 65535;

// Sizes below 1 and ports beyond TCP's range have no meaning for a stream;
// a negative port keeps its meaning of "open nothing".
bool ValidSettings(int nPort, int nRecordSize) { return nRecordSize >= 1 && nPort <= kMaxPort; }

CNetStreamThread* StartWorker() {
  CWinThread* pThread = AfxBeginThread(&CNetStreamThread::classCNetStreamThread, THREAD_PRIORITY_NORMAL, 0, 0,
                                       nullptr);
  return static_cast<CNetStreamThread*>(pThread);
}

}  // namespace

CNetStream::CNetStream() = default;

CNetStream::~CNetStream() { Destroy(); }

bool CNetStream::Restart(int nPort, int nRecordSize) {
  Destroy();
  if (!ValidSettings(nPort, nRecordSize)) {
    return false;
  }
  m_pThread = StartWorker();
  if (m_pThread != nullptr) {
    m_pThread->m_pTls = m_pTls;  // read by the worker after the start message only
  }
  if (m_pThread != nullptr && !m_pThread->HasEvents()) {
    // A worker that cannot signal would leave its sender polling and its
    // server's caller uninformed: it is not kept.
    Destroy();
    WSASetLastError(WSAEMFILE);
  }
  return m_pThread != nullptr;
}

int CNetStream::CreateClient(CString strHost, int nPort, int nRecordSize, int bSender) {
  if (!Restart(nPort, nRecordSize)) {
    return 0;
  }
  m_pThread->m_dwConnectTimeout = m_dwConnectTimeout;
  m_pThread->m_liveness = m_liveness;
  return m_pThread->StartClient(strHost, nPort, nRecordSize, bSender);
}

int CNetStream::CreateServer(int nPort, int nRecordSize, int nTimeout, int bSender) {
  if (!Restart(nPort, nRecordSize)) {
    return 0;
  }
  m_pThread->m_strBindAddress = m_strBindAddress;
  m_pThread->m_liveness = m_liveness;
  return m_pThread->StartServer(nPort, nRecordSize, nTimeout, bSender);
}

BOOL CNetStream::SetTls(const TlsSettings& settings) {
  return detail::ReadTlsSettings(settings, &m_pTls, &m_strTlsError);
}

void CNetStream::ClearTls() { m_pTls.reset(); }

CString CNetStream::GetTlsError() const {
  if (m_pThread != nullptr) {
    const CString error = m_pThread->GetTlsError();
    if (!error.IsEmpty()) {
      return error;
    }
  }
  return m_strTlsError;
}

int CNetStream::Send(const void* pData, int nLength) {
  return m_pThread == nullptr ? 0 : m_pThread->PutRecord(pData, nLength);
}

int CNetStream::Receive(void* pBuffer, int nSize) {
  return m_pThread == nullptr ? 0 : m_pThread->GetRecord(pBuffer, nSize);
}

void CNetStream::Destroy() {
  if (m_pThread == nullptr) {
    return;
  }
  CNetStreamThread* pThread = m_pThread;
  m_pThread = nullptr;
  pThread->StopThread();  // the worker deletes itself on its own thread
}

int CNetStream::GetUnansweredCount() const { return m_pThread == nullptr ? 0 : m_pThread->GetUnansweredCount(); }

int CNetStream::GetStartError() const { return m_pThread == nullptr ? 0 : m_pThread->GetStartError(); }

int CNetStream::GetLocalPort() const { return m_pThread == nullptr ? 0 : m_pThread->GetLocalPort(); }

NetStreamState CNetStream::GetState() const {
  return m_pThread == nullptr ? NetStreamState::kEmpty : m_pThread->GetState();
}

}  // namespace wirekit
