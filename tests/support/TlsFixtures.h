// Certificates for TLS tests, made when a test first asks for them: a test
// CA, certificates it signed for a server (localhost and 127.0.0.1), for a
// client, for another name and one that has expired, and a second CA that
// nothing trusts with a server certificate of its own. EC P-256 keys, PEM
// files in a directory of the process's own that goes at exit.
//
// Distinct objects: safe. Shared objects: TestTlsFiles is safe from any
// thread (made once).
#pragma once

#include <string>

#include "wirekit/platform/socket/TlsSettings.h"

namespace wirekit::test {

struct TlsPair {
  std::string chain;  // the certificate (then its issuer's, for a chain)
  std::string key;
};

struct TlsFiles {
  std::string directory;
  std::string ca;          // the trusted test CA's certificate
  TlsPair server;          // CN localhost; DNS:localhost and wk-two.test, IP:127.0.0.1 and ::1
  TlsPair client;          // CN wirekit-client
  TlsPair wrongName;       // DNS:elsewhere.example only
  TlsPair expired;         // localhost, expired yesterday
  std::string otherCa;     // a CA that no settings here trust
  TlsPair untrusted;       // localhost, signed by otherCa
};

const TlsFiles& TestTlsFiles();

// Settings of a server with `pair` that trusts the test CA; of a client
// that trusts it (and shows `pair` when it is given).
TlsSettings ServerTls(const TlsPair& pair, bool requireClientCertificate = false);
TlsSettings ServerTls();  // the server pair
TlsSettings ClientTls(const TlsPair* pair = nullptr);

}  // namespace wirekit::test
