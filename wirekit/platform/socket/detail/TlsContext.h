// The OpenSSL side of a TlsConfig: one SSL_CTX made from the settings, and
// the reason of the failure that OpenSSL's error queue holds. Internal to
// the platform layer.
//
// Distinct objects: safe. Shared objects: safe (immutable once made; an
// SSL_CTX may make sessions on many threads at once).
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit::detail {

class TlsContext final : public TlsConfig {
 public:
  TlsContext(const TlsSettings& settings, SSL_CTX* context);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext() override;

  SSL_CTX* Context() const { return m_context; }
  bool CanServe() const override { return m_canServe; }

 private:
  SSL_CTX* m_context;  // owned
  bool m_canServe;
};

// The oldest error on the calling thread's OpenSSL error queue in words
// (empty when there is none); the queue is emptied.
std::string TakeOpenSslError();

}  // namespace wirekit::detail
