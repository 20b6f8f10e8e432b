// CAsyncSocket and CSocket: event-driven TCP sockets notified from the
// message loop of the thread that created them.
//
// A socket belongs to the thread that called Create (or Accept, for the
// accepted one) and is notified from that thread's loop (GetMessage,
// PeekMessage, CWinThread::Run). Notifications never spin:
//   - OnReceive is called when unread data is waiting, and called again only
//     when the last OnReceive consumed something or new data has arrived;
//     a handler that peeks, finds an incomplete unit and consumes nothing is
//     called again only when more bytes come;
//   - once the peer has closed and every byte has been consumed, the read
//     side stops notifying (OnClose once);
//   - OnAccept is repeated only after an accept or when a new connection
//     arrives, and, after an accept that failed for lack of descriptors,
//     once they may be free again (a pause that doubles up to half a
//     second, never a busy retry).
// A message posted to the thread (by a handler or by another thread) while
// a socket's notices run is taken by the loop before that socket is
// notified again, however much data waits.
// Each socket reads ahead into a buffer of its own; peeks and receives are
// served from it first, so a peek of a whole unit larger than the kernel's
// receive buffer completes once the bytes have come. A buffer that stays
// empty for about a second gives its memory back.
// Create and Accept fail (WSAEMFILE) on a thread whose loop could not get
// the descriptors it needs to watch sockets.
//
// TLS (SetTls, before Create; TlsSettings.h): the connections of the
// socket carry their bytes inside TLS, and a listening socket gives its
// settings to every connection it accepts. The handshake is part of the
// connection: a blocking Connect returns once it has ended (within the
// connect time-out); a connect that did not block gives OnConnect after it;
// an accepted socket gives its first notice after it, OnConnect with 0 or,
// when it failed, OnConnect and then OnClose with WSAETLSFAILED. Sends made
// before its end wait for it (up to a bound) and go out right after it.
// Receive, peeks and the notices work on the plaintext; a close without the
// peer's close_notify is a close when it falls between two records, and a
// failure (WSAETLSFAILED) when it cuts one short, whose bytes never show.
// GetTlsError says in words why the last TLS failure happened.
//
// CSocket's calls block (Connect, Accept, Send until everything is handed
// over, Receive while nothing waits) and run no other handler meanwhile but
// the messages that other threads send to the thread's windows. They fail
// at once (WSAEINTR) when the socket is closed, or when the thread is a
// library worker that is being stopped; a quit request (WM_QUIT) does not
// end them, it waits for the thread's loop. A blocking Send that ends so
// part-way shuts its connection down: the peer sees the end right after the
// torn bytes, never another unit glued to them. A Send made from a handler
// that a blocked Send of the same socket is serving fails with
// WSAEINPROGRESS and sends nothing, so the unit under way arrives whole.
//
// Exceptions: a notice handler (OnReceive, OnAccept and the others) must not
// throw. One that does ends the process at once (std::terminate, after a line
// on stderr that names the exception): the library neither carries it through
// its own loops nor swallows it.
//
// Distinct objects: safe. Shared objects: unsafe, except Send, which may be
// called from another thread while the owner runs (the owner may close the
// socket under it, which makes Send fail, never crash).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/CmdTarget.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/TlsSettings.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketNotifierFwd.h"

namespace wirekit {

// Notification selection for Create and AsyncSelect.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr long FD_ALL_EVENTS = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

class WIREKIT_API CAsyncSocket : public CObject {
 public:
  CAsyncSocket();
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;
  // Closes the socket if one is open.
  ~CAsyncSocket() override;

  // A TCP socket bound to nSocketPort (0: any) on lpszSocketAddress,
  // notifying this thread of the events in lEvent. No address (null or
  // empty) is every local address: one IPv6 socket that serves IPv4 peers
  // too (IPv4 alone where the system has no IPv6). An address is an IPv4 or
  // IPv6 one ("127.0.0.1", "::1", "fe80::1%eth0") or a name (its first
  // address); the socket is then of that address's family. An address that
  // does not resolve fails with WSAEINVAL.
  BOOL Create(UINT nSocketPort = 0, int nSocketType = SOCK_STREAM, long lEvent = FD_ALL_EVENTS,
              LPCTSTR lpszSocketAddress = nullptr);
  BOOL Listen(int nConnectionBacklog = 5);
  // Moves one pending connection into rConnectedSocket, which is then
  // notified on the calling thread.
  virtual BOOL Accept(CAsyncSocket& rConnectedSocket, SOCKADDR* lpSockAddr = nullptr, int* lpSockAddrLen = nullptr);
  // An IPv4 or IPv6 address ("::1", "[::1]", "fe80::1%eth0") or a host
  // name, whose IPv6 and IPv4 addresses are tried in the resolver's order
  // until one answers. A blocking Connect (CSocket) that has not succeeded
  // within the connect time-out (over all the addresses) fails with
  // WSAETIMEDOUT. A name that does not resolve fails with WSAEINVAL.
  virtual BOOL Connect(LPCTSTR lpszHostAddress, UINT nHostPort);
  // The bound of a blocking Connect in milliseconds (INFINITE: the
  // system's, about two minutes); kDefaultConnectTimeout until set. Set
  // before Create or Connect; a non-blocking connect is not bounded.
  void SetConnectTimeout(DWORD dwMilliseconds) { m_dwConnectTimeout = dwMilliseconds; }
  DWORD GetConnectTimeout() const { return m_dwConnectTimeout; }
  // TLS for the sockets this object opens from now on (see the header
  // comment); the settings' files are read here. FALSE when they cannot
  // be used (WSAETLSFAILED; GetTlsError says why) or the build has no TLS
  // (WSAEPROTONOSUPPORT). ClearTls makes the next ones plain again.
  BOOL SetTls(const TlsSettings& settings);
  // The same with settings already read (the library's services read
  // theirs once and give them to every socket they make); null: plain.
  void UseTls(std::shared_ptr<const detail::TlsConfig> config) { m_pTls = std::move(config); }
  void ClearTls();
  BOOL IsTls() const;
  // Why the last TLS failure of this object happened, in words; empty
  // while none did.
  CString GetTlsError() const;
  // The version and cipher of the connection once its handshake has
  // ended ("TLSv1.3 TLS_AES_128_GCM_SHA256"); empty otherwise.
  CString GetTlsDescription() const;
  virtual void Close();
  // Count of bytes, 0 after the peer closed, SOCKET_ERROR on failure
  // (WSAEWOULDBLOCK when nothing waits, for this non-blocking class).
  virtual int Receive(void* lpBuf, int nBufLen, int nFlags = 0);
  virtual int Send(const void* lpBuf, int nBufLen, int nFlags = 0);
  // As Send, but a blocking socket gives up once dwMilliseconds have passed
  // (INFINITE: no limit) with SOCKET_ERROR and WSAETIMEDOUT; whatever was
  // handed over before stays sent.
  int SendWithin(const void* lpBuf, int nBufLen, DWORD dwMilliseconds, int nFlags = 0);
  // Lends lpBuf (nBufLen bytes) to the read side until ReclaimReceiveBuffer
  // or Close: the bytes already read ahead move into it, then arriving bytes
  // are read straight into it, with no copy through the read-ahead, until it
  // is full. They count as received (Receive serves only what comes after
  // them), and OnReceive is called each time more of them have come. For a
  // reader of units too large to copy twice. Owner thread only; the buffer
  // must stay valid for as long as it is lent. FALSE (WSAENOTSOCK,
  // WSAEFAULT) when there is no handle or no buffer; a second loan replaces
  // the first.
  BOOL LendReceiveBuffer(void* lpBuf, int nBufLen);
  // The count of bytes the lent buffer holds (0 when none is lent).
  int GetLentReceiveCount() const;
  // Ends the loan; returns the count of bytes the buffer holds.
  int ReclaimReceiveBuffer();
  BOOL ShutDown(int nHow = SD_SEND);
  // Dotted IPv4 text and port; FALSE (WSAEFAULT) for an IPv6 address,
  // which the IPv4 form cannot hold. An IPv4 peer of a socket that serves
  // both families reads as plain IPv4; a socket bound to every address
  // reads as 0.0.0.0.
  BOOL GetPeerName(CString& rPeerAddress, UINT& rPeerPort);
  BOOL GetSockName(CString& rSocketAddress, UINT& rSocketPort);
  // The same for either family: IPv4 as dotted text, IPv6 as its text
  // ("::1", "fe80::1%eth0"; "::" for every address).
  BOOL GetPeerNameEx(CString& rPeerAddress, UINT& rPeerPort);
  BOOL GetSockNameEx(CString& rSocketAddress, UINT& rSocketPort);

  // Opt in: how soon a peer that has gone silent is given up (see LIVENESS
  // and LivenessWithin); when it is, the socket's calls and notices end as
  // after the peer's reset (OnClose, with WSAETIMEDOUT). Set before Create,
  // or, for the socket that Accept fills, before that Accept; set on a
  // listening socket, it holds for the connections it accepts too. Off
  // unless set.
  void SetLiveness(const LIVENESS& liveness) { m_liveness = liveness; }
  BOOL AsyncSelect(long lEvent = FD_ALL_EVENTS);
  static int GetLastError();

  operator SOCKET() const { return m_hSocket; }  // NOLINT: as the framework offers it

  SOCKET m_hSocket = INVALID_SOCKET;

  virtual void OnReceive(int nErrorCode);
  virtual void OnSend(int nErrorCode);
  virtual void OnOutOfBandData(int nErrorCode);
  virtual void OnAccept(int nErrorCode);
  virtual void OnConnect(int nErrorCode);
  virtual void OnClose(int nErrorCode);

 protected:
  // Whether Receive, Send, Accept and Connect wait (CSocket) or fail with
  // WSAEWOULDBLOCK (CAsyncSocket).
  virtual bool IsBlockingSocket() const { return false; }

 private:
  // The notifier of the open handle, for the owner thread's own calls: it
  // cannot be released during one, even by a Close on another thread,
  // which leaves the release to the owner's loop.
  detail::SocketNotifier* OwnNotifier() const { return m_pOwnNotifier.load(std::memory_order_acquire); }
  // The same, held for a call from any thread (Send).
  std::shared_ptr<detail::SocketNotifier> SharedNotifier() const;
  // Makes `hSocket` this object's, notified on the calling thread.
  void AttachHandle(SOCKET hSocket, long lEvent, bool bConnected);
  // Keeps the thread's TLS failure reason when the call just failed with
  // WSAETLSFAILED.
  void NoteTlsFailure();

  mutable std::mutex m_notifierMutex;  // guards m_pNotifier against Send and Close on other threads
  std::shared_ptr<detail::SocketNotifier> m_pNotifier;  // registered with the owner thread's loop
  std::atomic<detail::SocketNotifier*> m_pOwnNotifier{nullptr};  // m_pNotifier.get()
  // The owner thread's queue, only compared: tells another thread's Send
  // that it is not the owner's without touching a notifier that the
  // owner's Close may free meanwhile.
  std::atomic<const void*> m_pOwnerQueue{nullptr};
  DWORD m_dwConnectTimeout = kDefaultConnectTimeout;
  LIVENESS m_liveness{};
  std::shared_ptr<const detail::TlsConfig> m_pTls;  // null: plain
  CString m_strTlsError;
};

class WIREKIT_API CSocket : public CAsyncSocket {
 public:
  CSocket() = default;
  ~CSocket() override;

  BOOL IsBlocking() const { return TRUE; }

 protected:
  bool IsBlockingSocket() const override { return true; }
};

}  // namespace wirekit
