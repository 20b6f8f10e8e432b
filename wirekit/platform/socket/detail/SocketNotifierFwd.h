// Internal: the name of the event sockets' notifier, which CAsyncSocket
// holds by pointer (its definition is SocketNotifier.h, not installed).
//
// Distinct objects: safe. Shared objects: safe (a declaration only).
#pragma once

namespace wirekit::detail {

class SocketNotifier;

}  // namespace wirekit::detail
