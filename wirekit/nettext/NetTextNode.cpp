#include "wirekit/nettext/NetTextNode.h"

#include <climits>
#include <cstring>
#include <memory>

#include "wirekit/platform/kernel/detail/Callback.h"

namespace wirekit {

namespace {
// Texts up to this size (with their zero) are sent without a heap copy.
constexpr std::size_t kInlineSend = 512;
// The window of the first peek for a message (see ReceiveOne).
constexpr int kFirstPeek = 256;
}  // namespace

CNetTextNode::CNetTextNode(ReceiveCallback pfnReceive, void* pUserData)
    : m_pfnReceive(pfnReceive), m_pUserData(pUserData) {}

CNetTextNode::~CNetTextNode() = default;

int CNetTextNode::Create(CSocket* pListener) {
  if (pListener == nullptr) {
    return 0;
  }
  m_bPeerClosed = false;
  return pListener->Accept(*this) ? 1 : 0;
}

int CNetTextNode::Create(CString strHost, int nPort) {
  m_bPeerClosed = false;
  if (!CSocket::Create(0, SOCK_STREAM, FD_ALL_EVENTS, nullptr)) {
    return 0;
  }
  if (nPort < 1 || nPort > 65535) {
    WSASetLastError(WSAEINVAL);
    return 0;  // never cut down to some other port that happens to fit
  }
  return Connect(strHost, static_cast<UINT>(nPort)) ? 1 : 0;
}

int CNetTextNode::SendText(const CString& strText) {
  const int n = strText.GetLength();
  if (n == INT_MAX) {
    return 0;  // n + 1 bytes would not fit the length of one Send
  }
  const auto size = static_cast<std::size_t>(n) + 1;
  const char* text = strText.GetString();
  const std::size_t length = ::strnlen(text, size - 1);
  // A string without a zero inside is the message as it stands, its own
  // terminating zero included. One that holds a zero ends its text there
  // and the rest of the n + 1 bytes are zero, so the peer sees the text and
  // then empty messages: those are built in a buffer, on the stack when
  // short.
  char local[kInlineSend];
  std::unique_ptr<char[]> heap;
  const char* message = text;
  if (length < size - 1) {
    char* buffer = local;
    if (size > sizeof local) {
      heap = std::make_unique_for_overwrite<char[]>(size);
      buffer = heap.get();
    }
    std::memcpy(buffer, text, length);
    std::memset(buffer + length, 0, size - length);
    message = buffer;
  }
  // Sent from a handler of the owner's loop, the message may wait for the
  // others that the same work sends, and they all leave together once the
  // loop runs out of work: a burst goes in full segments and its last
  // message is not held back by Nagle's algorithm, waiting for an
  // acknowledgement that the peer delays.
  if (SendWithin(message, n + 1, m_dwSendTimeout, MSG_PUSH_WHEN_IDLE) == n + 1) {
    return 1;
  }
  if (WSAGetLastError() == WSAETIMEDOUT) {
    Close();
    WSASetLastError(WSAETIMEDOUT);  // past the close, for the caller
  }
  return 0;
}

void CNetTextNode::OnReceive(int /*nErrorCode*/) { ReceiveOne(); }

void CNetTextNode::OnClose(int /*nErrorCode*/) {
  m_bPeerClosed = true;
  // Messages that came before the close are still delivered, one per
  // notification: the one taken here counts as consumption, so the read
  // notices go on until the rest is taken.
  ReceiveOne();
}

void CNetTextNode::ReceiveOne() {
  char buffer[kWindow];
  // Most texts are short: a peek of a smaller window finds their end
  // without copying the whole window out of the read-ahead; only when that
  // window holds no zero and more bytes wait is the whole window peeked.
  int peeked = Receive(buffer, kFirstPeek, MSG_PEEK);
  const void* zero = peeked > 0 ? std::memchr(buffer, 0, static_cast<std::size_t>(peeked)) : nullptr;
  if (zero == nullptr && peeked == kFirstPeek) {
    peeked = Receive(buffer, kWindow, MSG_PEEK);
    zero = peeked > 0 ? std::memchr(buffer, 0, static_cast<std::size_t>(peeked)) : nullptr;
  }
  if (peeked <= 0) {
    // 0: the peer has closed and nothing is left; -1: the connection broke.
    Close();
    return;
  }
  if (zero == nullptr) {
    // A full window without a zero can never become a message; after the
    // peer's close an incomplete tail can never be completed either.
    // Otherwise wait: the socket notifies again when more bytes come.
    if (peeked >= kWindow || m_bPeerClosed) {
      Close();
    }
    return;
  }
  const int length = static_cast<int>(static_cast<const char*>(zero) - buffer);
  // Consumed straight into the string that the callback gets (its zero
  // lands on the string's own terminator), rather than into the buffer and
  // copied again from there.
  CString text;
  if (Receive(text.GetBuffer(length + 1), length + 1, 0) != length + 1) {
    // The bytes just peeked could not be taken whole: the stream is out of
    // step from here on.
    Close();
    return;
  }
  text.ReleaseBuffer(length);
  if (m_pfnReceive != nullptr) {
    // Last statement on purpose: the callback may destroy this node.
    detail::RunCallback([&] { m_pfnReceive(std::move(text), m_pUserData); });
  }
}

}  // namespace wirekit
