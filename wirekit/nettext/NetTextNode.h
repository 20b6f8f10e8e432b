// CNetTextNode: one end of a connection that carries zero-terminated text
// messages (the text's bytes, then one zero byte) in both directions.
//
// A node is made either by accepting from a listener (Create(pListener),
// called inside the listener's accept callback) or by connecting to a host.
// Every received message goes to the text callback, one message per read
// notification; a node receives texts of up to 2047 bytes. 2048 bytes with
// no zero among them can never become a message, so the node closes that
// connection; a peer's close closes the node's socket too.
//
// SendText blocks until the whole message has been handed over, but not
// for ever: a peer that stops reading would otherwise hold the owner thread,
// and every other connection on it, for as long as it likes. After the send
// time-out (SetSendTimeout; 30 seconds unless set) the node closes that
// connection and SendText fails.
//
// Ownership: the node owns its socket (closed by Close or the destructor);
// the user data is the caller's and is handed back unchanged, never freed.
// The node starts no thread: OnReceive and the text callback run on the
// thread that owns the socket, from its message loop. The text callback may
// destroy the node: nothing touches the node after the callback returns.
//
// Exceptions: the text callback must not throw. One that does ends the
// process at once (std::terminate, after a line on stderr that names the
// exception): the library neither carries it through its own loops nor
// swallows it.
//
// Distinct objects: safe. Shared objects: unsafe (use a node from the
// thread that owns its socket only).
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit {

class WIREKIT_API CNetTextNode : public CSocket {
 public:
  // Called once for every received message, with the text before its zero.
  using ReceiveCallback = void (*)(CString strText, void* pUserData);

  // The largest unit looked at for one message: a text and its zero.
  static constexpr int kWindow = 2048;

  // A node without a socket. pfnReceive may be null: messages are then
  // consumed and dropped.
  explicit CNetTextNode(ReceiveCallback pfnReceive = nullptr, void* pUserData = nullptr);
  ~CNetTextNode() override;

  // Takes one waiting connection from a listening socket (blocks while none
  // waits). 1 accepted, 0 failed.
  int Create(CSocket* pListener);
  // Connects to an IPv4 or IPv6 address ("::1", "[::1]", "fe80::1%eth0")
  // or a host name, whose addresses are tried in the resolver's order
  // (blocks until connected or failed). 1 connected, 0 failed (also for a
  // port outside 1..65535); a socket made before the failure stays open
  // until Close or the destructor. The connect gives up with WSAETIMEDOUT
  // after the socket's connect time-out, over all the addresses
  // (SetConnectTimeout, before Create; kDefaultConnectTimeout by default).
  // A silent peer is noticed only with a liveness setting
  // (SetLiveness, before Create): the node then closes as after a reset.
  int Create(CString strHost, int nPort);

  // Sends the text's bytes up to its first zero character, zero-filled to
  // GetLength() + 1 bytes; blocks until everything went or failed, at most
  // the send time-out (serving meanwhile the messages that other threads
  // send to this thread's windows, so a peer in this process that writes
  // to them first does not hold the send up for good). 1 only when all of
  // them went. When the time-out ends the send, the connection is closed
  // (the peer would otherwise read the rest of a message that never comes)
  // and the last error is WSAETIMEDOUT.
  int SendText(const CString& strText);

  // How long one SendText may wait for the peer to take the message, in
  // milliseconds; INFINITE: no limit. 30000 unless set. May be called at
  // any time, before Create included; holds for the node's later sends.
  void SetSendTimeout(DWORD dwMilliseconds) { m_dwSendTimeout = dwMilliseconds; }

  static constexpr DWORD kDefaultSendTimeout = 30000;

  // One message per notification; the error code is not looked at.
  void OnReceive(int nErrorCode) override;
  // The peer has closed: complete messages still queued are delivered, one
  // per notification, and the socket is closed once none is left (an
  // incomplete tail is dropped with it).
  void OnClose(int nErrorCode) override;

 protected:
  // Takes one message off the connection and delivers it, or closes the
  // connection when no message can come any more. The callback may destroy
  // the node, so nothing may touch it after this returns.
  void ReceiveOne();

  const ReceiveCallback m_pfnReceive;
  void* const m_pUserData;

 private:
  bool m_bPeerClosed = false;  // OnClose seen: an incomplete tail is final
  DWORD m_dwSendTimeout = kDefaultSendTimeout;
};

}  // namespace wirekit
