#include "wirekit/platform/socket/detail/TlsSocketCalls.h"

#include <poll.h>

#include <string>

#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/BlockingWait.h"

namespace wirekit::detail {

namespace {

int Fail(int wsaError) {
  WSASetLastError(wsaError);
  return SOCKET_ERROR;
}

}  // namespace

void SetChannelFailure(const TlsChannel& channel) {
  const int code = channel.ErrorCode();
  SetTlsFailure(code != 0 ? code : WSAETLSFAILED, channel.Error());
}

bool HandshakeBlocking(SocketEntry& entry, DWORD limitMs) {
  TlsChannel* channel = entry.Channel();
  if (channel == nullptr) {
    WSASetLastError(WSAENOTCONN);
    return false;
  }
  const WaitLimit limit(limitMs);
  for (;;) {
    const TlsChannel::Want want = channel->Handshake();
    const TlsChannel::Flushed flushed = channel->Flush();
    if (want == TlsChannel::Want::kFailed || flushed == TlsChannel::Flushed::kFailed) {
      SetChannelFailure(*channel);
      return false;
    }
    // The last flight goes out before the call returns, so the peer's
    // handshake ends too even if this end sends nothing for a while.
    if (want == TlsChannel::Want::kNothing && flushed == TlsChannel::Flushed::kEmpty) {
      return true;
    }
    const short events = static_cast<short>((want == TlsChannel::Want::kRead ? POLLIN : 0) |
                                            (flushed == TlsChannel::Flushed::kPending ? POLLOUT : 0));
    if (!WaitSocket(entry, events, LimitLeft(limit))) {
      if (WSAGetLastError() == WSAETIMEDOUT) {
        channel->Fail("TLS handshake failed: no answer within " + std::to_string(limitMs) + " ms");
        SetChannelFailure(*channel);
      }
      return false;
    }
  }
}

int SendTls(SocketEntry& entry, const char* buffer, int length, bool moreFollows) {
  TlsChannel* channel = entry.Channel();
  if (channel == nullptr) {
    return Fail(WSAENOTCONN);
  }
  const BlockingSendScope scope(entry);
  if (scope.Nested() && !entry.NonBlocking()) {
    return Fail(WSAEINPROGRESS);  // a handler served by this socket's own blocked send
  }
  int sent = 0;
  for (;;) {
    const long n = channel->Write(buffer + sent, static_cast<std::size_t>(length - sent), moreFollows);
    if (n < 0) {
      SetChannelFailure(*channel);
      return sent > 0 ? sent : SOCKET_ERROR;
    }
    sent += static_cast<int>(n);
    const TlsChannel::Flushed flushed = channel->Flush();
    if (flushed == TlsChannel::Flushed::kFailed) {
      SetChannelFailure(*channel);
      return sent > 0 ? sent : SOCKET_ERROR;
    }
    // A piece followed by more of its unit may leave ciphertext queued:
    // the next piece pushes it on. The unit's last piece waits until the
    // system has taken everything, as a plain send does.
    if (sent == length && (flushed == TlsChannel::Flushed::kEmpty || moreFollows)) {
      return sent;
    }
    if (entry.NonBlocking()) {
      return sent > 0 ? sent : Fail(WSAEWOULDBLOCK);
    }
    if (!WaitSocket(entry, POLLOUT)) {
      return sent > 0 ? sent : SOCKET_ERROR;
    }
  }
}

int ReceiveTls(SocketEntry& entry, char* buffer, int length, bool peek, bool waitAll) {
  TlsChannel* channel = entry.Channel();
  if (channel == nullptr) {
    return Fail(WSAENOTCONN);
  }
  int got = 0;
  while (got < length || length == 0) {
    const TlsChannel::ReadResult r =
        channel->Read(buffer + got, static_cast<std::size_t>(length - got), peek);
    if (r.count > 0) {
      got += static_cast<int>(r.count);
      if (!waitAll) {
        return got;
      }
      continue;
    }
    if (length == 0 && r.end == TlsChannel::End::kWouldBlock) {
      return 0;
    }
    if (r.end == TlsChannel::End::kClosed) {
      return got;
    }
    if (r.end == TlsChannel::End::kFailed) {
      SetChannelFailure(*channel);
      return got > 0 ? got : SOCKET_ERROR;
    }
    // What the session must answer (a handshake flight, a key update) goes
    // out while this end waits for the peer.
    const bool queued = channel->Flush() == TlsChannel::Flushed::kPending;
    if (entry.NonBlocking()) {
      return got > 0 ? got : Fail(WSAEWOULDBLOCK);
    }
    if (!WaitSocket(entry, static_cast<short>(POLLIN | (queued ? POLLOUT : 0)))) {
      return got > 0 ? got : SOCKET_ERROR;
    }
  }
  return got;
}

}  // namespace wirekit::detail
