// Internal: the names of the event sockets' notifier and of a socket's TLS
// configuration, which CAsyncSocket holds by pointer (their definitions are
// SocketNotifier.h and TlsChannel.h, not installed).
//
// Distinct objects: safe. Shared objects: safe (a declaration only).
#pragma once

namespace wirekit::detail {

class SocketNotifier;
class TlsConfig;

}  // namespace wirekit::detail
