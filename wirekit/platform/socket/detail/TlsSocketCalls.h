// The plain Windows Sockets calls on a TLS socket: the handshake of a
// blocking connect or accept, send and recv through the session. Internal
// to the platform layer; WinSock.cpp hands a TLS handle's calls here.
//
// Each waits as its plain counterpart does (WaitSocket: ended by a close of
// the handle), and fails with the session's error: WSAETLSFAILED, with the
// reason in the thread's TLS failure, or the connection's own error.
//
// Distinct objects: safe. Shared objects: safe, as the plain calls are
// (one thread may send while another receives).
#pragma once

#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit::detail {

// Runs the handshake of `entry`'s session until it has ended, failed or
// `limitMs` has passed (a time-out fails the session). False with the
// last error set.
bool HandshakeBlocking(SocketEntry& entry, DWORD limitMs);
// send and recv of a TLS handle; `systemFlags` as WinSock.cpp maps them,
// `waitAll` for MSG_WAITALL.
int SendTls(SocketEntry& entry, const char* buffer, int length, bool moreFollows);
int ReceiveTls(SocketEntry& entry, char* buffer, int length, bool peek, bool waitAll);
// Sets the last error (and the thread's TLS failure) from a failed session.
void SetChannelFailure(const TlsChannel& channel);

}  // namespace wirekit::detail
