/*
 * Keeps one error code per thread in Windows Sockets numbering and translates errno values into
 * it. Callers either store a code directly or, right after a failed system call, let
 * SetSocketErrorFromErrno translate and store in one step. Nothing here clears the code on
 * success, so it is meaningful only after a reported failure.
 */
#include "wirekit/platform/kernel/detail/LastError.h"

#include <cerrno>

#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

namespace {
thread_local int t_lastError = 0;
}  // namespace

namespace detail {

int LastSocketError() { return t_lastError; }

void SetSocketError(int code) { t_lastError = code; }

// Pure translation that leaves the stored error alone. Several errno values can share one code, so
// it cannot be reversed: EMFILE and ENFILE both give WSAEMFILE.
int WsaErrorFromErrno(int error) {
  switch (error) {
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a second case label for it would not
    // compile.
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    // A send to a connection that the peer has reset and that is already
    // gone answers EPIPE on Linux; Windows Sockets reports the reset.
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return WSAEHOSTUNREACH;
    // Zero lands here too, so translating without a prior failure still yields an error code.
    default:
      return WSAEINVAL;
  }
}

// Call it before anything else that may overwrite errno, such as a close during clean-up.
int SetSocketErrorFromErrno() {
  const int code = WsaErrorFromErrno(errno);
  t_lastError = code;
  return code;
}

}  // namespace detail
}  // namespace wirekit
