#include "wirekit/platform/socket/detail/TlsContext.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <memory>

#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/kernel/detail/ThreadEnd.h"

namespace wirekit {

bool IsTlsAvailable() { return true; }

namespace detail {

namespace {

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

bool IsDirectory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Fails with the reason, naming the file that could not be used.
bool Refuse(std::string* error, const std::string& what) {
  const std::string why = TakeOpenSslError();
  *error = why.empty() ? what : what + ": " + why;
  return false;
}

bool LoadFiles(SSL_CTX* context, const TlsSettings& settings, std::string* error) {
  const CString& chain = settings.strCertificateChain;
  const CString& key = settings.strPrivateKey;
  if (chain.IsEmpty() != key.IsEmpty()) {
    *error = chain.IsEmpty() ? "a private key without a certificate chain" : "a certificate chain without its private key";
    return false;
  }
  if (!chain.IsEmpty()) {
    if (SSL_CTX_use_certificate_chain_file(context, chain.GetString()) != 1) {
      return Refuse(error, std::string("cannot use the certificate chain ") + chain.GetString());
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.GetString(), SSL_FILETYPE_PEM) != 1) {
      return Refuse(error, std::string("cannot use the private key ") + key.GetString());
    }
    if (SSL_CTX_check_private_key(context) != 1) {
      return Refuse(error, std::string("the private key ") + key.GetString() + " does not match the certificate");
    }
  }
  const CString& ca = settings.strTrustedCa;
  if (!ca.IsEmpty()) {
    const bool directory = IsDirectory(ca.GetString());
    if (SSL_CTX_load_verify_locations(context, directory ? nullptr : ca.GetString(),
                                      directory ? ca.GetString() : nullptr) != 1) {
      return Refuse(error, std::string("cannot use the trusted CA ") + ca.GetString());
    }
  }
  return true;
}

void SetProtocol(SSL_CTX* context, const TlsSettings& settings) {
  SSL_CTX_set_min_proto_version(context,
                                settings.minimumVersion == TlsVersion::k1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Forward-secret AEAD suites only, AES-128-GCM first: with the
  // processor's AES instructions it seals a record in about two thirds of
  // the time of AES-256-GCM, OpenSSL's own first choice, at a strength no
  // attack comes near. A peer that has only the others still gets them.
  SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_cipher_list(context,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // No session is ever resumed: no tickets to make and send after each
  // handshake, no cache to keep.
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Ciphertext is read from the descriptor in large pieces, not record by
  // record (two system calls a record otherwise).
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, 64 * 1024);
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
}

}  // namespace

TlsContext::TlsContext(const TlsSettings& settings, SSL_CTX* context)
    : TlsConfig(settings), m_context(context), m_canServe(SSL_CTX_get0_certificate(context) != nullptr) {}

TlsContext::~TlsContext() { SSL_CTX_free(m_context); }

std::string TakeOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return {};
  }
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) {
    return reason;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::shared_ptr<const TlsConfig> MakeTlsConfig(const TlsSettings& settings, std::string* error, int* wsaError) {
  *wsaError = WSAETLSFAILED;
  // The library's threads free what OpenSSL keeps for them before they
  // report their end (see ThreadEnd.h).
  SetThreadEndHook(&OPENSSL_thread_stop);
  ERR_clear_error();
  ContextPtr context(SSL_CTX_new(TLS_method()));
  if (!context) {
    Refuse(error, "cannot make a TLS context");
    return nullptr;
  }
  SetProtocol(context.get(), settings);
  if (!LoadFiles(context.get(), settings, error)) {
    return nullptr;
  }
  try {
    auto config = std::make_shared<TlsContext>(settings, context.get());
    context.release();  // the config owns it now
    return config;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    *wsaError = WSAENOBUFS;
    return nullptr;
  }
}

}  // namespace detail

}  // namespace wirekit
