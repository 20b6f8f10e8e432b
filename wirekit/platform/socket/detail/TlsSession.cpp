// The TLS channel over OpenSSL: one SSL object on the transport BIO, under
// one lock.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "wirekit/platform/socket/detail/TlsBio.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"
#include "wirekit/platform/socket/detail/TlsContext.h"

namespace wirekit::detail {

namespace {

// The largest plaintext of one record.
constexpr std::size_t kRecordMax = 16 * 1024;
// Plaintext sealed by one SSL_write: the queue bound is looked at between
// two of them.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Ciphertext that may wait for the transport before writes are refused,
// and plaintext that may wait for the end of the handshake.
constexpr std::size_t kQueueBound = 256 * 1024;
constexpr std::size_t kEarlyBound = 256 * 1024;

// An address as a host may be written, "[::1]" or "fe80::1%eth0", is
// checked as the address alone: a certificate names no brackets and no
// interface.
std::string NameToCheck(std::string name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const std::size_t scope = name.find('%');
  if (scope != std::string::npos) {
    unsigned char address[16];
    if (::inet_pton(AF_INET6, name.substr(0, scope).c_str(), address) == 1) {
      name.resize(scope);
    }
  }
  return name;
}

bool IsIpAddress(const std::string& name) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

class OpenSslChannel final : public TlsChannel {
 public:
  OpenSslChannel(std::shared_ptr<const TlsContext> context, std::unique_ptr<TlsTransport> transport)
      : m_context(std::move(context)), m_transport(std::move(transport)) {
    m_bio.transport = m_transport.get();
  }

  OpenSslChannel(const OpenSslChannel&) = delete;
  OpenSslChannel& operator=(const OpenSslChannel&) = delete;

  ~OpenSslChannel() override { SSL_free(m_ssl); }

  // False, with the reason, when OpenSSL could not make the session.
  bool Start(Role role, const std::string& peerName, std::string* error) {
    ERR_clear_error();
    m_ssl = SSL_new(m_context->Context());
    BIO* bio = m_ssl != nullptr ? MakeTransportBio(&m_bio) : nullptr;
    if (bio == nullptr) {
      *error = "cannot make a TLS session: " + TakeOpenSslError();
      return false;
    }
    SSL_set_bio(m_ssl, bio, bio);  // the session owns the BIO from here
    const TlsSettings& settings = m_context->Settings();
    if (role == Role::kServer) {
      SSL_set_accept_state(m_ssl);
      const int mode = settings.bRequireClientCertificate
                           ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                           : SSL_VERIFY_NONE;
      SSL_set_verify(m_ssl, mode, nullptr);
      return true;
    }
    SSL_set_connect_state(m_ssl);
    SSL_set_verify(m_ssl, settings.bVerifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    const std::string name = NameToCheck(settings.strPeerName.IsEmpty() ? peerName : settings.strPeerName.GetString());
    if (name.empty()) {
      return true;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
    if (IsIpAddress(name)) {
      if (settings.bVerifyPeer && X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        *error = "cannot check the peer's address " + name;
        return false;
      }
      return true;
    }
    // A DNS name is both what the certificate must carry and the server
    // name indication, so that a server of many names picks the right one.
    SSL_set_tlsext_host_name(m_ssl, name.c_str());
    if (settings.bVerifyPeer) {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
        *error = "cannot check the peer's name " + name;
        return false;
      }
    }
    return true;
  }

  Want Handshake() override {
    std::lock_guard lock(m_mutex);
    return HandshakeLocked();
  }

  bool HandshakeDone() const override {
    std::lock_guard lock(m_mutex);
    return m_done;
  }

  bool Failed() const override {
    std::lock_guard lock(m_mutex);
    return m_failed;
  }

  ReadResult Read(void* buffer, std::size_t length, bool peek) override {
    std::lock_guard lock(m_mutex);
    if (m_failed) {
      return {0, End::kFailed};
    }
    if (!m_done) {
      const Want want = HandshakeLocked();
      if (want != Want::kNothing) {
        return {0, want == Want::kFailed ? End::kFailed : End::kWouldBlock};
      }
    }
    // Held-back pieces of a unit go out before this end waits for an
    // answer that may depend on them.
    if (!m_stage.empty() && !SealLocked(m_stage.data(), m_stage.size(), false)) {
      return {0, End::kFailed};
    }
    m_stage.clear();
    if (m_closed) {
      return {0, End::kClosed};
    }
    if (length == 0) {
      return {0, End::kWouldBlock};
    }
    ERR_clear_error();
    std::size_t got = 0;
    const int r = peek ? SSL_peek_ex(m_ssl, buffer, length, &got) : SSL_read_ex(m_ssl, buffer, length, &got);
    if (r == 1) {
      m_starved = false;
      return {got, End::kNone};
    }
    const int error = SSL_get_error(m_ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      m_starved = true;  // what the session holds is not a whole record
      return {0, End::kWouldBlock};
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      m_closed = true;  // close_notify
      return {0, End::kClosed};
    }
    if (m_bio.eof && m_bio.framing.AtBoundary()) {
      // The peer closed without close_notify, but after a whole record:
      // nothing was cut short, so it is an ordinary close.
      ERR_clear_error();
      m_closed = true;
      return {0, End::kClosed};
    }
    FailLocked(ReadFailure());
    return {0, End::kFailed};
  }

  bool HasPending() const override {
    std::lock_guard lock(m_mutex);
    return m_ssl != nullptr && !m_failed && !m_closed && !m_starved && SSL_has_pending(m_ssl) == 1;
  }

  long Write(const void* data, std::size_t length, bool more) override {
    std::lock_guard lock(m_mutex);
    if (m_failed) {
      return -1;
    }
    const char* bytes = static_cast<const char*>(data);
    if (!m_done) {
      const std::size_t room = kEarlyBound - std::min(kEarlyBound, m_early.size());
      const std::size_t take = std::min(room, length);
      m_early.append(bytes, take);
      return static_cast<long>(take);
    }
    if (length == 0 && !more && !m_stage.empty()) {
      // The end of a unit whose pieces were held back: they are sealed now.
      const bool sealed = SealLocked(m_stage.data(), m_stage.size(), false);
      m_stage.clear();
      return sealed ? 0 : -1;
    }
    std::size_t taken = 0;
    while (taken < length) {
      if (!PushLocked()) {
        return taken > 0 ? static_cast<long>(taken) : -1;
      }
      if (m_bio.queue.Size() > kQueueBound) {
        break;
      }
      const std::size_t left = length - taken;
      if (!m_stage.empty() || (more && left < kRecordMax)) {
        // Small pieces of one unit are held back until a record is full
        // or the unit ends.
        const std::size_t take = std::min(left, kRecordMax - m_stage.size());
        m_stage.append(bytes + taken, take);
        taken += take;
        const bool unitGoesOn = more || taken < length;
        if (m_stage.size() == kRecordMax || !unitGoesOn) {
          if (!SealLocked(m_stage.data(), m_stage.size(), unitGoesOn)) {
            return -1;
          }
          m_stage.clear();
        }
        continue;
      }
      std::size_t chunk = std::min(left, kWriteChunk);
      if (more && chunk == left) {
        chunk -= chunk % kRecordMax;  // the tail waits for the rest of the unit
      }
      if (!SealLocked(bytes + taken, chunk, more || taken + chunk < length)) {
        return -1;
      }
      taken += chunk;
    }
    return static_cast<long>(taken);
  }

  Flushed Flush() override {
    std::lock_guard lock(m_mutex);
    if (m_failed && m_bio.transportError != 0) {
      return Flushed::kFailed;
    }
    if (!PushLocked()) {
      return Flushed::kFailed;
    }
    return m_bio.queue.Empty() ? Flushed::kEmpty : Flushed::kPending;
  }

  bool Queued() const override {
    std::lock_guard lock(m_mutex);
    return !m_bio.queue.Empty();
  }

  void Shutdown() override {
    std::lock_guard lock(m_mutex);
    if (m_failed || !m_done || m_shutdown) {
      return;
    }
    m_shutdown = true;
    if (!m_stage.empty()) {
      SealLocked(m_stage.data(), m_stage.size(), false);
      m_stage.clear();
    }
    ERR_clear_error();
    SSL_shutdown(m_ssl);  // queues close_notify; the peer's is not waited for
    ERR_clear_error();
    PushLocked();
  }

  std::string Error() const override {
    std::lock_guard lock(m_mutex);
    return m_error;
  }

  int ErrorCode() const override {
    std::lock_guard lock(m_mutex);
    return m_code;
  }

  void Fail(const std::string& reason) override {
    std::lock_guard lock(m_mutex);
    if (!m_failed) {
      FailLocked(reason);
    }
  }

  std::string Description() const override {
    std::lock_guard lock(m_mutex);
    if (!m_done) {
      return {};
    }
    return std::string(SSL_get_version(m_ssl)) + " " + SSL_get_cipher_name(m_ssl);
  }

 private:
  Want HandshakeLocked() {
    if (m_failed) {
      return Want::kFailed;
    }
    if (m_done) {
      return Want::kNothing;
    }
    ERR_clear_error();
    const int r = SSL_do_handshake(m_ssl);
    if (r == 1) {
      m_done = true;
      return WriteEarlyLocked() ? Want::kNothing : Want::kFailed;
    }
    const int error = SSL_get_error(m_ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      return Want::kRead;
    }
    FailLocked(HandshakeFailure());
    return Want::kFailed;
  }

  // What was written before the handshake ended goes out first.
  bool WriteEarlyLocked() {
    if (m_early.empty()) {
      return true;
    }
    const std::string early = std::move(m_early);
    m_early.clear();
    for (std::size_t at = 0; at < early.size(); at += kWriteChunk) {
      const std::size_t chunk = std::min(kWriteChunk, early.size() - at);
      if (!SealLocked(early.data() + at, chunk, at + chunk < early.size())) {
        return false;
      }
    }
    return true;
  }

  bool SealLocked(const char* data, std::size_t length, bool more) {
    if (length == 0) {
      return true;
    }
    m_bio.more = more;
    ERR_clear_error();
    std::size_t written = 0;
    const int r = SSL_write_ex(m_ssl, data, length, &written);
    m_bio.more = false;
    if (r == 1 && written == length) {
      return true;
    }
    if (m_bio.transportError != 0) {
      FailTransportLocked("the connection failed");
    } else {
      FailLocked("cannot seal a TLS record: " + TakeOpenSslError());
    }
    return false;
  }

  bool PushLocked() {
    if (m_bio.queue.Empty()) {
      return true;
    }
    if (!m_bio.queue.Push(*m_transport)) {
      m_bio.transportError = m_transport->Error();
      FailTransportLocked("the connection failed");
      return false;
    }
    return true;
  }

  std::string HandshakeFailure() {
    std::string why;
    const long verify = SSL_get_verify_result(m_ssl);
    if (verify != X509_V_OK) {
      why = std::string("the peer's certificate is not accepted: ") + X509_verify_cert_error_string(verify);
    } else if (m_bio.transportError != 0) {
      why = "the connection failed (socket error " + std::to_string(m_bio.transportError) + ")";
    } else if (m_bio.eof) {
      why = "the peer closed the connection";
    } else {
      why = TakeOpenSslError();
      if (why.empty()) {
        why = "the peer broke off";
      }
    }
    ERR_clear_error();
    return "TLS handshake failed: " + why;
  }

  std::string ReadFailure() {
    if (m_bio.eof) {
      ERR_clear_error();
      return "the connection ended inside a TLS record (truncated)";
    }
    if (m_bio.transportError != 0) {
      ERR_clear_error();
      return {};  // the transport's own error stands
    }
    const std::string why = TakeOpenSslError();
    return "TLS record rejected: " + (why.empty() ? std::string("unreadable") : why);
  }

  void FailLocked(const std::string& reason) {
    m_failed = true;
    if (m_bio.transportError != 0 && m_done) {
      m_code = m_bio.transportError;
      m_error = reason.empty() ? "the connection failed" : reason;
      return;
    }
    m_code = WSAETLSFAILED;
    m_error = reason;
  }

  void FailTransportLocked(const std::string& reason) {
    if (m_failed) {
      return;
    }
    if (!m_done) {
      FailLocked("TLS handshake failed: " + reason);
      return;
    }
    m_failed = true;
    m_code = m_bio.transportError;
    m_error = reason;
  }

  const std::shared_ptr<const TlsContext> m_context;
  const std::unique_ptr<TlsTransport> m_transport;
  mutable std::mutex m_mutex;
  BioState m_bio;
  SSL* m_ssl = nullptr;
  bool m_done = false;
  bool m_failed = false;
  bool m_closed = false;
  bool m_shutdown = false;
  bool m_starved = false;  // the last read wanted more from the transport
  std::string m_early;  // plaintext written before the handshake ended
  std::string m_stage;  // pieces of a unit held back for one record
  std::string m_error;
  int m_code = 0;
};

}  // namespace

std::unique_ptr<TlsChannel> MakeTlsChannel(std::shared_ptr<const TlsConfig> config, TlsChannel::Role role,
                                           const std::string& peerName, std::unique_ptr<TlsTransport> transport,
                                           std::string* error, int* wsaError) {
  *wsaError = WSAETLSFAILED;
  auto context = std::dynamic_pointer_cast<const TlsContext>(config);
  if (!context || !transport) {
    *error = "no TLS configuration";
    return nullptr;
  }
  if (role == TlsChannel::Role::kServer && !context->CanServe()) {
    *error = "a TLS server needs a certificate chain and its private key";
    return nullptr;
  }
  try {
    auto channel = std::make_unique<OpenSslChannel>(std::move(context), std::move(transport));
    if (!channel->Start(role, peerName, error)) {
      return nullptr;
    }
    return channel;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    *wsaError = WSAENOBUFS;
    return nullptr;
  }
}

}  // namespace wirekit::detail
