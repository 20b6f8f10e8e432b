// CNetTextListener: a listening socket that tells the application through a
// callback that a connection is waiting. The callback accepts it by making
// a CNetTextNode and calling the node's Create with this listener.
//
// Ownership: the listener owns its socket (closed by Destroy, a repeated
// Create or the destructor); the user data is the caller's and is handed
// back unchanged, never freed. The listener starts no thread: OnAccept and
// the accept callback run on the thread that called Create, from its
// message loop.
//
// Exceptions: the accept callback must not throw. One that does ends the
// process at once (std::terminate, after a line on stderr that names the
// exception): the library neither carries it through its own loops nor
// swallows it.
//
// Distinct objects: safe. Shared objects: unsafe (use a listener from the
// thread that created it only).
#pragma once

#include <utility>

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/socket/AsyncSocket.h"

namespace wirekit {

class WIREKIT_API CNetTextListener : public CSocket {
 public:
  // Called when a connection is waiting; its result is not used.
  using AcceptCallback = int (*)(CNetTextListener* pListener, void* pUserData);

  CNetTextListener() = default;
  ~CNetTextListener() override;

  // Closes any earlier socket, stores the callback and user data (kept even
  // when a later step fails), then listens on nPort (0: a port the system
  // picks; outside 0..65535: fails) on every local address, IPv6 and IPv4,
  // or on the one SetBindAddress names. 1 listening, 0 failed.
  int Create(int nPort, AcceptCallback pfnAccept, void* pUserData);
  // The one local address to listen on, for the next Create: "127.0.0.1"
  // or "::1" to serve this host only, an interface's address to serve one
  // network (an IPv4 or IPv6 address, or a name for its first address).
  // Empty (the default): every address. The wire carries no
  // authentication, so a listener that only local peers need is best
  // bound to the loopback.
  void SetBindAddress(CString strAddress) { m_strBindAddress = std::move(strAddress); }
  // Closes the socket; the listener may be created again.
  void Destroy();

  void OnAccept(int nErrorCode) override;

 protected:
  AcceptCallback m_pfnAccept = nullptr;
  void* m_pUserData = nullptr;

 private:
  CString m_strBindAddress;
};

}  // namespace wirekit
