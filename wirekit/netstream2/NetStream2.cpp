#include "wirekit/netstream2/NetStream2.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "wirekit/netstream2/NetStreamThread2.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit {

namespace {

// Sizes that a receive count (an int) cannot report, and ports that do not
// exist, never reach a worker.
bool SettingsUsable(int nPort, DWORD dwRecordSize) {
  return dwRecordSize >= 1 && dwRecordSize <= static_cast<DWORD>(INT_MAX) && nPort >= 0 && nPort <= 65535;
}

}  // namespace

CNetStream2::CNetStream2() = default;

CNetStream2::~CNetStream2() { EndThread(); }

void CNetStream2::OnMsgUser1(UINT, long) {}

void CNetStream2::OnMsgUser2(UINT, long) {}

void CNetStream2::Destroy() { EndThread(); }

void CNetStream2::EndThread() {
  if (m_pThread == nullptr) {
    return;
  }
  // Forgotten only after EndWorker: until then a callback that is running
  // may still read m_pThread (GetThreadID, Send); afterwards none runs.
  CNetStreamThread2::EndWorker(m_pThread);
  m_pThread = nullptr;
}

bool CNetStream2::Restart(int nPort, DWORD dwRecordSize) {
  Destroy();  // virtual: a derived class's override runs
  if (!SettingsUsable(nPort, dwRecordSize)) {
    return false;
  }
  m_pThread = CNetStreamThread2::BeginWorker();
  if (m_pThread != nullptr) {
    m_pThread->m_pTls = m_pTls;  // read by the worker after the request is posted
  }
  return m_pThread != nullptr;
}

BOOL CNetStream2::SetTls(const TlsSettings& settings) {
  return detail::ReadTlsSettings(settings, &m_pTls, &m_strTlsError);
}

void CNetStream2::ClearTls() { m_pTls.reset(); }

CString CNetStream2::GetTlsError() const {
  if (m_pThread != nullptr) {
    const CString error = m_pThread->GetTlsError();
    if (!error.IsEmpty()) {
      return error;
    }
  }
  return m_strTlsError;
}

int CNetStream2::Create(int nPort, DWORD dwTimeout, DWORD dwRecordSize) {
  if (!Restart(nPort, dwRecordSize)) {
    return 0;
  }
  m_pThread->m_strBindAddress = m_strBindAddress;
  m_pThread->m_liveness = m_liveness;
  return m_pThread->RequestListen(nPort, dwTimeout, dwRecordSize, this) != 0 ? 1 : 0;
}

int CNetStream2::Create(CString strHost, int nPort, DWORD dwTimeout, DWORD dwRecordSize) {
  if (!Restart(nPort, dwRecordSize)) {
    return 0;
  }
  m_pThread->m_dwConnectTimeout = ConnectLimit(dwTimeout);
  m_pThread->m_liveness = m_liveness;
  return m_pThread->RequestConnect(std::move(strHost), nPort, dwTimeout, dwRecordSize, this) != 0 ? 1 : 0;
}

void CNetStream2::SetConnectTimeout(DWORD dwMilliseconds) {
  m_dwConnectTimeout = dwMilliseconds;
  m_bConnectTimeoutSet = true;
}

DWORD CNetStream2::ConnectLimit(DWORD dwTimeout) const {
  if (m_bConnectTimeoutSet) {
    return m_dwConnectTimeout;
  }
  return dwTimeout == INFINITE ? kDefaultConnectTimeout : std::max(dwTimeout, kDefaultConnectTimeout);
}

int CNetStream2::GetLocalPort() const { return m_pThread != nullptr ? m_pThread->m_nLocalPort.load() : 0; }

int CNetStream2::GetStartError() const { return m_pThread != nullptr ? m_pThread->m_nStartError.load() : 0; }

void CNetStream2::Run(int nInterval) {
  if (m_pThread == nullptr) {
    return;
  }
  m_pThread->m_link->PostRun(m_pThread->m_nThreadID, WM_NETSTREAM2_RUN, nInterval);
}

void CNetStream2::Stop() {
  if (m_pThread == nullptr) {
    return;
  }
  // Held here: a Destroy made from a callback may end the worker meanwhile.
  const std::shared_ptr<detail::NetStream2Link> link = m_pThread->m_link;
  // On the worker thread the loop cannot end while we wait for it.
  const bool onWorker = GetCurrentThreadId() == m_pThread->m_nThreadID;
  link->Stop(!onWorker);
}

DWORD CNetStream2::GetThreadID() const { return m_pThread != nullptr ? m_pThread->m_nThreadID : 0; }

int CNetStream2::Send(const void* pData) { return m_pThread != nullptr ? m_pThread->Send(pData) : 0; }

}  // namespace wirekit
