// CNetStreamThread: the worker behind one CNetStream. A message-loop thread
// that owns the stream's one TCP connection and moves fixed-size records
// over it under the token protocol:
//   - the receiver-role end sends a 4-byte zero token as soon as its
//     connection exists, and one more after each whole record it queued;
//   - the sender-role end sends exactly one record, the oldest queued, for
//     each whole token it reads, waiting for one to be queued if need be.
// So at most one record is unanswered at any time.
//
// The handle's thread calls StartServer, StartClient, PutRecord, GetRecord
// and StopThread; everything that touches a socket runs on the worker
// thread, driven by the start message and by socket notifications.
//
// The receiver reads each record straight into its block, which it lends
// to the data socket, so that every received byte is copied twice only:
// from the kernel into the block, and from the block into the buffer given
// to GetRecord. Blocks are used again (RecordShelf) rather than made anew
// for every record. Beyond the records queued for the application a
// receiver holds the block lent for the record under way and at most one
// spare; a sender, beyond its queue, at most two spares.
//
// Ownership: made by AfxBeginThread from classCNetStreamThread; the object
// deletes itself on its own thread when its loop ends (StopThread), closing
// its sockets and freeing every queued record. Each list owns the blocks
// it holds; the worker owns the lent block.
//
// Distinct objects: safe. Shared objects: PutRecord, GetRecord and the Get
// calls of the state are safe from any thread; StartServer or
// StartClient once, then StopThread once, from the owning handle's thread;
// everything else runs on the worker thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream/NetStreamDataSocket.h"
#include "wirekit/netstream/NetStreamListenSocket.h"
#include "wirekit/netstream/RecordShelf.h"
#include "wirekit/platform/kernel/PtrList.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Sync.h"
#include "wirekit/platform/kernel/WinThread.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit {

inline constexpr UINT WM_NETSTREAM_SEND = WM_USER + 120;   // 0x478
inline constexpr UINT WM_NETSTREAM_START = WM_USER + 121;  // 0x479

class CNetStreamThread : public CWinThread {
 public:
  static const CRuntimeClass classCNetStreamThread;

  // Size of a token on the wire.
  static constexpr int kTokenSize = 4;
  // Upper bound of one wait for a queued record, in milliseconds.
  static constexpr DWORD kRecordPollMs = 10;

  CNetStreamThread();
  // Teardown, on the worker thread as it ends.
  ~CNetStreamThread() override;

  const CRuntimeClass* GetRuntimeClass() const override;
  static const MessageMap* GetThisMessageMap();
  const MessageMap* GetMessageMap() const override;
  BOOL InitInstance() override;
  int ExitInstance() override;

  // --- the handle's thread ----------------------------------------------
  // Stores the settings, starts listening on the worker and waits up to
  // nTimeout milliseconds (unsigned) for the peer: 1 when it was accepted.
  // A listening socket that cannot be opened ends the wait at once with 0.
  int StartServer(int nPort, int nRecordSize, int nTimeout, int bSender);
  // Stores the settings and tells the worker to connect; always 1.
  int StartClient(const CString& strHost, int nPort, int nRecordSize, int bSender);
  // Posts the quit request and waits until the thread has ended. Touches
  // nothing of this object after the post: the worker deletes itself.
  void StopThread();

  // False when an event of the worker could not be made (no descriptor to
  // spare): such a worker can report nothing and must be stopped at once.
  bool HasEvents() const {
    return m_eventAccepted.m_hObject != nullptr && m_eventRecordQueued.m_hObject != nullptr;
  }

  // --- any thread -------------------------------------------------------
  int PutRecord(const void* pData, int nLength);
  int GetRecord(void* pBuffer, int nSize);
  int GetUnansweredCount() const { return m_nUnanswered.load(std::memory_order_acquire); }
  NetStreamState GetState() const { return m_state.load(std::memory_order_acquire); }
  int GetStartError() const { return m_nStartError.load(std::memory_order_acquire); }
  int GetLocalPort() const { return m_nLocalPort.load(std::memory_order_acquire); }

  // --- worker thread: message handlers and socket notifications ---------
  void OnStart(WPARAM wParam, LPARAM lParam);
  void OnSendRecord(WPARAM wParam, LPARAM lParam);
  void OnSocketAccept();
  void OnSocketReceive();
  // The peer has closed or reset the connection.
  void OnSocketClose();
  // A TLS connection's handshake has ended (0) or failed.
  void OnSocketConnect(CNetStreamDataSocket* pSocket, int nErrorCode);
  // Why the last TLS failure of the worker happened; any thread.
  CString GetTlsError() const;

  // Settings, written by the starting thread before the start message is
  // posted and only read afterwards.
  int m_bServer = 0;
  CString m_strHost;
  int m_nPort = -1;
  int m_nRecordSize = 0;
  int m_bSender = 0;
  DWORD m_dwConnectTimeout = kDefaultConnectTimeout;
  CString m_strBindAddress;  // server: empty for every address
  LIVENESS m_liveness{};
  std::shared_ptr<const detail::TlsConfig> m_pTls;  // null: plain

  std::unique_ptr<CNetStreamListenSocket> m_pListenSocket;
  std::unique_ptr<CNetStreamDataSocket> m_pDataSocket;
  // TLS server: accepted connections whose handshake has not ended; the
  // first to end it well becomes the stream's peer.
  std::vector<std::unique_ptr<CNetStreamDataSocket>> m_handshaking;
  CPtrList m_listReceived{10};  // oldest at the head; owns its blocks
  CPtrList m_listToSend{10};    // oldest at the head; owns its blocks
  CCriticalSection m_csReceived;
  CCriticalSection m_csToSend;
  CEvent m_eventAccepted;                // the server accepted its peer, or could not listen
  std::atomic<int> m_bAcceptFailed{0};   // the last accept attempt failed
  std::atomic<int> m_bListenFailed{0};   // the listening socket could not be opened

 private:
  int BeginListen();
  int BeginConnect();
  // `error`: the socket error that ended the start.
  void FailStart(int error);
  void ReceiveToken();
  void ReceiveRecord();
  // Lends a block to the data socket for the next record; false when no
  // block could be had or lent.
  bool LendRecordBlock();
  // A block for one record: a spare, else a new one; null when memory is
  // short.
  std::unique_ptr<char[]> TakeBlock();
  void SendToken();
  // The oldest queued record, waiting for one; null when a stop was asked.
  std::unique_ptr<char[]> WaitForRecord();
  void CloseConnection();
  void SetState(NetStreamState state) { m_state.store(state, std::memory_order_release); }
  // The accepted peer (its handshake, if any, ended) becomes the stream's.
  void TakePeer(std::unique_ptr<CNetStreamDataSocket> pSocket);
  void NoteTlsError(const CString& strError);

  CEvent m_eventRecordQueued;          // set by PutRecord; wakes the sender's wait
  RecordShelf m_spares;                // blocks sent or copied out, for the next records
  std::unique_ptr<char[]> m_pLentBlock;  // worker only: lent to the data socket for the record under way
  std::atomic<int> m_nUnanswered{0};   // queued or sent, not yet answered
  std::atomic<int> m_nReceived{0};     // m_listReceived's count, for a look without the lock
  int m_nInFlight = 0;                 // worker only: sent, not yet answered
  std::atomic<NetStreamState> m_state{NetStreamState::kStarting};
  std::atomic<int> m_nStartError{0};
  std::atomic<int> m_nLocalPort{0};
  detail::TlsFailureNote m_tlsError;
};

}  // namespace wirekit
