/*
 * Generates a small set of certificates and keys at run time, writes them as PEM files into a
 * temporary directory, and builds TLS settings that point to them. The first request for the files
 * creates two certificate authorities and the leaf certificates they sign; later requests in the
 * process reuse the same set. Each faulty leaf differs from the good server certificate in what
 * its test is about: name, validity period or issuer. The settings name the first authority as
 * trusted, whichever pair is passed in. The directory is removed at normal exit by the process
 * that made it.
 */
#include "support/TlsFixtures.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace wirekit::test {

namespace {

// These deleters let the smart pointers release OpenSSL objects when Require throws halfway
// through building the set.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL or file call into an exception. Thrown during the first TestTlsFiles
// call, it leaves the static uninitialized, so the next call starts over with a new directory.
void Require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificates: ") + what);
  }
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Require(key != nullptr, "no key");
  return key;
}

// Builds the extension from OpenSSL's configuration text. The context supplies the certificates
// from which key identifiers are derived, so the subject's public key must already be set, and an
// issuer needs its own subject key identifier before a leaf can refer to it. There is no
// configuration database, so a value cannot refer to a named section.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "no extension");
  // X509_add_ext stores a copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, valid from `fromDays` to `toDays`
// (days from now), signed by `issuerKey` as `issuer` (itself when null).
Cert MakeCert(EVP_PKEY* key, const char* cn, const char* altNames, bool isCa, long fromDays, long toDays,
              X509* issuer, EVP_PKEY* issuerKey) {
  // Counts across all certificates so that no two from one issuer share a serial number: the first
  // CA gets 1, the server 2, the client 3.
  static long serial = 1;
  Cert cert(X509_new());
  Require(cert != nullptr, "no certificate");
  // Version numbers start at zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Days become seconds relative to now: -10 and -1 give a period from 864000 to 86400 seconds
  // ago, which is already over.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400L);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own signer; its subject name must be filled in before it is
  // copied as the issuer name below.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (isCa) {
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (altNames != nullptr) {
    AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // Success returns the signature's length, hence the test for a positive value and not for 1.
  Require(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "not signed");
  return cert;
}

void WritePem(const std::string& path, X509* cert, X509* issuer, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  Require(file != nullptr, "cannot write a file");
  bool ok = true;
  if (cert != nullptr) {
    ok = PEM_write_X509(file, cert) == 1 && (issuer == nullptr || PEM_write_X509(file, issuer) == 1);
  }
  if (key != nullptr) {
    // Without a cipher or passphrase the key is written unencrypted, so loading it needs no
    // password prompt.
    ok = ok && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  // Closed before the check, so that a throw does not leave the file open.
  std::fclose(file);
  Require(ok, "cannot write PEM");
}

TlsPair WritePair(const std::string& dir, const char* stem, X509* cert, EVP_PKEY* key) {
  TlsPair pair{dir + "/" + stem + ".pem", dir + "/" + stem + ".key"};
  WritePem(pair.chain, cert, nullptr, nullptr);
  WritePem(pair.key, nullptr, nullptr, key);
  return pair;
}

std::string MakeDirectory() {
  // mkdtemp replaces the X characters in place, so this must be a writable array; the returned
  // pointer refers to it and is copied into the string on return.
  char pattern[] = "/tmp/wirekit-tls-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  Require(dir != nullptr, "no directory");
  return dir;
}

struct Files {
  TlsFiles files;
  // Recorded when the object is made, so it names the process that first asked for the files.
  pid_t owner = ::getpid();
  ~Files() {
    // A forked child that exits runs this too: the files are its parent's.
    if (::getpid() == owner) {
      std::error_code ignored;
      std::filesystem::remove_all(files.directory, ignored);
    }
  }
};

TlsFiles MakeFiles() {
  TlsFiles f;
  f.directory = MakeDirectory();
  const std::string& d = f.directory;
  // The last entry is the prefix "IP:" followed by the IPv6 loopback address "::1".
  const char* local = "DNS:localhost,DNS:wk-two.test,IP:127.0.0.1,IP:::1";

  Key caKey = NewKey();
  Cert ca = MakeCert(caKey.get(), "wirekit test CA", nullptr, true, -1, 30, nullptr, nullptr);
  f.ca = d + "/ca.pem";
  WritePem(f.ca, ca.get(), nullptr, nullptr);

  Key serverKey = NewKey();
  // The temporary certificate lives until the end of this full expression, long enough for
  // WritePair to write it out.
  f.server = WritePair(d, "server",
                       MakeCert(serverKey.get(), "localhost", local, false, -1, 30, ca.get(), caKey.get()).get(),
                       serverKey.get());
  Key clientKey = NewKey();
  f.client = WritePair(
      d, "client", MakeCert(clientKey.get(), "wirekit-client", nullptr, false, -1, 30, ca.get(), caKey.get()).get(),
      clientKey.get());
  Key wrongKey = NewKey();
  // Properly signed and in date, but neither its common name nor its alternative name matches
  // localhost.
  f.wrongName = WritePair(d, "wrong-name",
                          MakeCert(wrongKey.get(), "elsewhere.example", "DNS:elsewhere.example", false, -1, 30,
                                   ca.get(), caKey.get())
                              .get(),
                          wrongKey.get());
  Key expiredKey = NewKey();
  // Same names and issuer as the server certificate, so the validity period is what sets it apart.
  f.expired = WritePair(
      d, "expired", MakeCert(expiredKey.get(), "localhost", local, false, -10, -1, ca.get(), caKey.get()).get(),
      expiredKey.get());

  Key otherCaKey = NewKey();
  Cert otherCa = MakeCert(otherCaKey.get(), "untrusted CA", nullptr, true, -1, 30, nullptr, nullptr);
  f.otherCa = d + "/other-ca.pem";
  WritePem(f.otherCa, otherCa.get(), nullptr, nullptr);
  Key untrustedKey = NewKey();
  // Names and dates match the server certificate, but the signer is the second CA, which f.ca does
  // not contain.
  f.untrusted = WritePair(
      d, "untrusted",
      MakeCert(untrustedKey.get(), "localhost", local, false, -1, 30, otherCa.get(), otherCaKey.get()).get(),
      untrustedKey.get());
  return f;
}

}  // namespace

const TlsFiles& TestTlsFiles() {
  // A function-local static is built once even if several threads arrive together, and its
  // destructor runs at normal process exit.
  static const Files files{MakeFiles()};
  return files.files;
}

TlsSettings ServerTls(const TlsPair& pair, bool requireClientCertificate) {
  TlsSettings settings;
  settings.strCertificateChain = pair.chain.c_str();
  settings.strPrivateKey = pair.key.c_str();
  settings.strTrustedCa = TestTlsFiles().ca.c_str();
  settings.bRequireClientCertificate = requireClientCertificate ? TRUE : FALSE;
  return settings;
}

TlsSettings ServerTls() { return ServerTls(TestTlsFiles().server); }

TlsSettings ClientTls(const TlsPair* pair) {
  TlsSettings settings;
  settings.strTrustedCa = TestTlsFiles().ca.c_str();
  // With a null pair the client has no certificate to present and only gets the CA for checking
  // the server.
  if (pair != nullptr) {
    settings.strCertificateChain = pair->chain.c_str();
    settings.strPrivateKey = pair->key.c_str();
  }
  return settings;
}

}  // namespace wirekit::test
