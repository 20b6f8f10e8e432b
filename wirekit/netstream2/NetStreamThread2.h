// CNetStreamThread2: the worker thread behind one CNetStream2.
//
// A message-loop thread whose main window is a hidden CGenericWnd
// ("NETSTREAM", class "NetStream"). It owns the stream's sockets: as a
// server it listens and makes every accepted connection the current one; as
// a client it connects. Socket notices and thread messages become calls of
// the owner's callbacks, all on this thread, through the callback gate of
// its NetStream2Link; once the owner has detached (close request, teardown,
// or the owner's Destroy) no callback runs.
//
// Ownership: the object deletes itself on its own thread when the thread
// ends; the owner only forgets its pointer (EndWorker). Connections replaced
// by a later accept stay open, and keep delivering, until the close request
// or the teardown releases them; any connection is released as soon as its
// end (a count of 0 or -1) has been delivered. A failed accept fails only
// itself: the server goes on listening and keeps its current connection.
//
// Distinct objects: safe. Shared objects: BeginWorker, RequestListen,
// RequestConnect and EndWorker are for the owner's thread; Send is safe
// from any thread; everything else runs on the worker thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/netstream2/NetStream2Sockets.h"
#include "wirekit/netstream2/detail/NetStream2Link.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Sync.h"
#include "wirekit/platform/kernel/WinThread.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit {

class CGenericWnd;

// Requests that only the worker and its sockets post.
inline constexpr UINT WM_NETSTREAM2_ACCEPT = WM_USER + 393;   // 0x589
inline constexpr UINT WM_NETSTREAM2_LISTEN = WM_USER + 201;   // 0x4C9
inline constexpr UINT WM_NETSTREAM2_CONNECT = WM_USER + 202;  // 0x4CA

// How long EndWorker waits for the worker's thread to end.
inline constexpr DWORD kNetStream2EndWait = 2000;

class CNetStreamThread2 : public CWinThread {
 public:
  static const CRuntimeClass classCNetStreamThread2;

  CNetStreamThread2();
  // The teardown: detaches the owner, releases every socket, signals.
  ~CNetStreamThread2() override;

  const CRuntimeClass* GetRuntimeClass() const override;
  static const MessageMap* GetThisMessageMap();
  const MessageMap* GetMessageMap() const override;

  BOOL InitInstance() override;
  int ExitInstance() override;

  // A started worker whose hidden window exists, or null.
  static CNetStreamThread2* BeginWorker();
  // Ends the worker: loops stop, blocking calls on its thread fail, the
  // owner is detached (no callback after this returns), the hidden window is
  // closed, and the thread is given kNetStream2EndWait to end. Called on the
  // worker thread (from a callback), it does the same without waiting.
  static void EndWorker(CNetStreamThread2* pWorker);

  virtual int RequestConnect(CString strHost, int nPort, DWORD dwTimeout, DWORD dwRecordSize,
                             CNetStream2* pStream);
  virtual int RequestListen(int nPort, DWORD dwTimeout, DWORD dwRecordSize, CNetStream2* pStream);

  // One record on the current connection; 0 when there is none. Any thread.
  int Send(const void* pData);

  // Called by a data socket's read notice; after an end (nLength 0 or -1)
  // the socket is released, so its caller must not touch it afterwards.
  void OnSocketReceive(CNetStream2DataSocket* pSocket, BYTE* pData, int nLength);
  // An accepted TLS connection's handshake has ended (0) or failed; a
  // failed one is released, so its caller must not touch it afterwards.
  void OnSocketConnect(CNetStream2DataSocket* pSocket, int nErrorCode);
  // Why the last TLS failure of the worker happened; any thread.
  CString GetTlsError() const;

  std::unique_ptr<CNetStream2ListenSocket> m_pListenSocket;
  CNetStream2DataSocket* m_pDataSocket = nullptr;  // the current one of m_dataSockets; m_sendMutex
  CEvent m_eventDone;
  CString m_strHost;
  int m_nPort = 0;
  DWORD m_nRecordSize = 0;
  std::atomic<int> m_bSuccess{0};
  // The bound of the connect attempt; written before the request is posted.
  DWORD m_dwConnectTimeout = kDefaultConnectTimeout;
  // Server: the address to listen on (empty: every one); both: the
  // liveness of the connections. Written before the request is posted.
  CString m_strBindAddress;
  LIVENESS m_liveness{};
  // The socket error of the last failed listen, accept or connect, written
  // before m_eventDone is signalled; the port listened on, once listening.
  std::atomic<int> m_nStartError{0};
  std::atomic<int> m_nLocalPort{0};
  // Written before a request is posted; null: plain.
  std::shared_ptr<const detail::TlsConfig> m_pTls;
  // Shared with the owner; outlives this object.
  const std::shared_ptr<detail::NetStream2Link> m_link;

 protected:
  void OnAcceptRequest(WPARAM wParam, LPARAM lParam);
  void OnListenRequest(WPARAM wParam, LPARAM lParam);
  void OnConnectRequest(WPARAM wParam, LPARAM lParam);
  void OnUser1Request(WPARAM wParam, LPARAM lParam);
  void OnUser2Request(WPARAM wParam, LPARAM lParam);
  void OnCloseRequest(WPARAM wParam, LPARAM lParam);
  void OnRunRequest(WPARAM wParam, LPARAM lParam);
  void OnCommandRange(UINT nID);

 private:
  // The connection that Send uses; under m_sendMutex.
  void SetCurrent(CNetStream2DataSocket* pSocket);
  // Closes and deletes every socket, once no send uses it any more.
  void ReleaseSockets();
  void ReleaseDataSocket(std::unique_ptr<CNetStream2DataSocket> pSocket);
  // The result of a request whose answer is m_eventDone, waited for up to
  // dwTimeout; on 0 the caller's last socket error says why.
  int AwaitRequest(DWORD dwTimeout);
  // Releases a connection whose end has been delivered.
  void ReleaseEnded(CNetStream2DataSocket* pSocket);
  // m_bSuccess 0 with the calling thread's last error, then the signal.
  void SignalFailure();

  void NoteTlsError(const CString& strError);
  // The accepted connection becomes the current one; the request's wait ends.
  void AcceptedConnection(std::unique_ptr<CNetStream2DataSocket> pSocket);

  std::vector<std::unique_ptr<CNetStream2DataSocket>> m_dataSockets;  // every open connection
  // Accepted TLS connections whose handshake has not ended yet.
  std::vector<std::unique_ptr<CNetStream2DataSocket>> m_handshaking;
  detail::TlsFailureNote m_tlsError;
  std::mutex m_sendMutex;
  std::condition_variable m_sendersLeft;
  std::unique_ptr<CGenericWnd> m_pWnd;
  HWND m_hWndHidden = nullptr;  // written before start-up is signalled
  bool m_bClosed = false;       // the close request has been handled
};

}  // namespace wirekit
