// The per-thread last socket error, in the Windows Sockets numbering, and
// the mapping from the system's errno values to it. Internal to the
// platform layer.
//
// Distinct objects: safe. Shared objects: safe (the last error is per thread).
#pragma once

namespace wirekit::detail {

// The Windows Sockets code for an errno value (WSAEINVAL for values that
// have no closer match).
int WsaErrorFromErrno(int error);

// Sets the calling thread's last error from errno; returns the code set.
int SetSocketErrorFromErrno();

}  // namespace wirekit::detail
