// CAsyncSocket's lent receive buffer: the calls hand over to the notifier
// of the open handle, which does the reading.
#include <cstddef>

#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/detail/SocketNotifier.h"

namespace wirekit {

BOOL CAsyncSocket::LendReceiveBuffer(void* lpBuf, int nBufLen) {
  detail::SocketNotifier* notifier = OwnNotifier();
  if (notifier == nullptr) {
    WSASetLastError(WSAENOTSOCK);
    return FALSE;
  }
  if (lpBuf == nullptr || nBufLen <= 0) {
    WSASetLastError(WSAEFAULT);
    return FALSE;
  }
  notifier->LendTarget(lpBuf, static_cast<std::size_t>(nBufLen));
  return TRUE;
}

int CAsyncSocket::GetLentReceiveCount() const {
  const detail::SocketNotifier* notifier = OwnNotifier();
  // Never more than the buffer's int length.
  return notifier == nullptr ? 0 : static_cast<int>(notifier->TargetFilled());
}

int CAsyncSocket::ReclaimReceiveBuffer() {
  detail::SocketNotifier* notifier = OwnNotifier();
  return notifier == nullptr ? 0 : static_cast<int>(notifier->ReclaimTarget());
}

}  // namespace wirekit
