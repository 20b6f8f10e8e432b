// The per-thread last error, in the Windows Sockets numbering, and the
// mapping from the system's errno values to it. Internal to the platform
// layer. It lives with the kernel objects because thread, event and handle
// calls report through it too; the socket layer's WSAGetLastError and
// WSASetLastError read and write the same value.
//
// Distinct objects: safe. Shared objects: safe (the last error is per thread).
#pragma once

namespace wirekit::detail {

// The calling thread's last error; 0 until something sets it.
int LastSocketError();
void SetSocketError(int code);

// The Windows Sockets code for an errno value (WSAEINVAL for values that
// have no closer match).
int WsaErrorFromErrno(int error);

// Sets the calling thread's last error from errno; returns the code set.
int SetSocketErrorFromErrno();

}  // namespace wirekit::detail
