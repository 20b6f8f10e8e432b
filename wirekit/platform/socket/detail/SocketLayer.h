// Internal: the socket layer's per-thread start and the descriptor behind a
// handle.
//
// Distinct objects: safe. Shared objects: safe (every call is).
#pragma once

#include <memory>

#include "wirekit/Export.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit::detail {

// The descriptor behind a handle, for tests and tools that set socket
// options; -1 for an unknown or closed handle.
WIREKIT_API int NativeDescriptor(SOCKET s);
// TLS for a handle with settings already read (the services keep theirs
// and give them to each socket they make); null: plain. As the public
// SetSocketTls otherwise.
int SetSocketTls(SOCKET s, std::shared_ptr<const TlsConfig> config, const char* peerName);
// TLS as a client on a blocking handle that has just connected (and sent
// nothing): its session is made and its handshake run within `limitMs`.
// For a caller that tried several addresses within one bound, so that the
// handshake gets what is left of all of it. 0, or SOCKET_ERROR with the
// last error (WSAETLSFAILED, and the thread's TLS failure) set.
int StartTlsClient(SOCKET s, std::shared_ptr<const TlsConfig> config, const char* peerName, DWORD limitMs);
// Per-thread start of the socket layer (clears the thread's last error);
// run at library load and by every thread that the layer starts.
void StartSocketLayerForThread();

}  // namespace wirekit::detail
