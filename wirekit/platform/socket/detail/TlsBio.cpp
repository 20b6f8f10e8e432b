/*
 * Carries ciphertext between OpenSSL and a byte transport through a custom BIO. The BIO callbacks
 * share one BioState: a write empties the queue first, offers its own bytes next and queues the
 * rest, while a read passes bytes through and lets the framing count them. The callbacks can only
 * return a number, so they record the peer's close or a transport error in that state, where the
 * channel looks after an OpenSSL call fails.
 */
#include "wirekit/platform/socket/detail/TlsBio.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "wirekit/platform/kernel/detail/LastError.h"

namespace wirekit::detail {

// Progress is kept between calls, since a read may end anywhere, even inside a header. Length
// bytes 0x01 0x2C give a body of 300; if 100 of those arrive now, m_bodyLeft stays at 200 for the
// next call.
void RecordFraming::Advance(const unsigned char* data, std::size_t length) {
  while (length > 0) {
    if (m_bodyLeft > 0) {
      const std::size_t skip = std::min(length, m_bodyLeft);
      m_bodyLeft -= skip;
      data += skip;
      length -= skip;
      continue;
    }
    m_header[m_headerHave++] = *data++;
    --length;
    if (m_headerHave == kHeaderSize) {
      m_bodyLeft = (static_cast<std::size_t>(m_header[3]) << 8) | m_header[4];
      m_headerHave = 0;
    }
  }
}

void OutgoingQueue::Append(const void* data, std::size_t length) {
  // The sent front is dropped before the string would grow for it.
  if (m_head > 0 && m_head >= m_bytes.size() / 2) {
    // Waiting until at least half is sent means no more bytes are moved than dropped: with 100
    // held and 40 sent nothing moves, with 50 sent the other 50 do.
    m_bytes.erase(0, m_head);
    m_head = 0;
  }
  m_bytes.append(static_cast<const char*>(data), length);
}

bool OutgoingQueue::Push(TlsTransport& transport) {
  while (!Empty()) {
    const long n = transport.Send(m_bytes.data() + m_head, Size(), false);
    if (n == TlsTransport::kFailed) {
      return false;
    }
    // Still a success: the rest stays queued from m_head on, so a caller must check Empty() to
    // learn whether all went out.
    if (n == TlsTransport::kWouldBlock || n == 0) {
      return true;
    }
    m_head += static_cast<std::size_t>(n);
  }
  m_bytes.clear();
  m_head = 0;
  return true;
}

namespace {

BioState* StateOf(BIO* bio) { return static_cast<BioState*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, int length) {
  BioState* state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  // A transport failure is final. With the retry flags cleared, -1 reaches the session as an
  // error, not as a wish to try again.
  if (state->transportError != 0) {
    return -1;
  }
  auto size = static_cast<std::size_t>(length);
  // Order on the wire: what waits goes first. The first try at the
  // transport is direct, so the common case copies nothing.
  if (!state->queue.Empty() && !state->queue.Push(*state->transport)) {
    state->transportError = state->transport->Error();
    return -1;
  }
  // If older bytes still wait, the new ones skip the transport and join the queue behind them.
  if (state->queue.Empty()) {
    const long n = state->transport->Send(data, size, state->more);
    if (n == TlsTransport::kFailed) {
      state->transportError = state->transport->Error();
      return -1;
    }
    const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : 0;
    data += taken;
    size -= taken;
  }
  if (size > 0) {
    state->queue.Append(data, size);
  }
  // Claims the full length even if part was queued: of 1000 bytes with 600 taken, 400 wait and
  // 1000 is returned.
  return length;
}

int BioRead(BIO* bio, char* buffer, int length) {
  BioState* state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  if (state->eof) {
    return 0;
  }
  const long n = state->transport->Receive(buffer, static_cast<std::size_t>(length));
  if (n > 0) {
    state->framing.Advance(reinterpret_cast<const unsigned char*>(buffer), static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }
  if (n == 0) {
    state->eof = true;
    return 0;
  }
  if (n == TlsTransport::kWouldBlock) {
    // Without this flag SSL_get_error would not report SSL_ERROR_WANT_READ, and the channel would
    // take an idle transport for a failure.
    BIO_set_retry_read(bio);
    return -1;
  }
  state->transportError = state->transport->Error();
  return -1;
}

long BioControl(BIO*, int command, long, void*) {
  // The session flushes after every flight; the queue is pushed on by the
  // channel, so a flush here has nothing to wait for.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* TransportMethod() {
  // Made once, on first use; OpenSSL keeps no state in it after that.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wirekit transport");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioControl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

class DescriptorTransport final : public TlsTransport {
 public:
  explicit DescriptorTransport(int fd) : m_fd(fd) {}

  long Receive(void* buffer, std::size_t length) override {
    for (;;) {
      const ssize_t n = ::recv(m_fd, buffer, length, MSG_DONTWAIT);
      if (n >= 0) {
        return static_cast<long>(n);
      }
      if (errno == EINTR) {
        continue;
      }
      return Failure();
    }
  }

  long Send(const void* data, std::size_t length, bool more) override {
    // MSG_DONTWAIT keeps the call from blocking whatever the descriptor's own mode.
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
      const ssize_t n = ::send(m_fd, data, length, flags);
      if (n >= 0) {
        return static_cast<long>(n);
      }
      if (errno == EINTR) {
        continue;
      }
      return Failure();
    }
  }

  int Error() const override { return m_error; }

 private:
  // Reads errno, so it must directly follow the failed call.
  long Failure() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return kWouldBlock;
    }
    m_error = WsaErrorFromErrno(errno);
    return kFailed;
  }

  // Not closed here; the descriptor stays the caller's.
  const int m_fd;
  int m_error = 0;
};

}  // namespace

BIO* MakeTransportBio(BioState* state) {
  const BIO_METHOD* method = TransportMethod();
  if (method == nullptr) {
    return nullptr;
  }
  BIO* bio = BIO_new(method);
  if (bio != nullptr) {
    // The BIO only borrows the state: no destroy callback is set, so freeing the BIO leaves it
    // alone.
    BIO_set_data(bio, state);
  }
  return bio;
}

std::unique_ptr<TlsTransport> MakeDescriptorTransport(int fd) { return std::make_unique<DescriptorTransport>(fd); }

}  // namespace wirekit::detail
