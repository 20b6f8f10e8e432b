// TlsSettings: what makes a connection of any wirekit service a TLS
// connection, and how it authenticates its peer.
//
// TLS is opt-in: a socket or service that is given no settings speaks plain
// TCP, byte for byte as before. Given settings (before its Create), every
// connection it makes or accepts carries the same bytes inside TLS: at
// least TLS 1.2, TLS 1.3 whenever the peer offers it, without compression
// and without renegotiation. A listener hands its settings to every
// connection it accepts.
//
// The handshake is part of connecting and accepting. A failed handshake
// (a certificate that is not trusted, expired or for another name, a peer
// that speaks plain TCP, a peer that goes silent) fails that connection as
// a refused or reset one does, with the last socket error WSAETLSFAILED and
// a reason in words from the object's GetTlsError; it delivers no byte.
//
// Files are PEM. The certificate chain file holds this end's certificate
// first, then the intermediates; the key file its private key. The trusted
// CA is a file of certificates or a directory of them (hashed names, as
// `openssl rehash` makes). A server needs a certificate and a key; a client
// needs them only for a server that asks for one.
//
// Ownership: a plain value; the objects it is given to keep their own copy,
// with the files read when it is given. Distinct objects: safe. Shared
// objects: safe for reading.
#pragma once

#include "wirekit/Export.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"

namespace wirekit {

enum class TlsVersion { k1_2, k1_3 };

struct TlsSettings {
  CString strCertificateChain;  // this end's certificate chain file
  CString strPrivateKey;        // its private key file
  CString strTrustedCa;         // trusted CA file or directory; empty: none
  // Verify the peer's certificate against the trusted CA (and, on a
  // client, its name). On a server it applies to the client certificate
  // that bRequireClientCertificate asks for.
  BOOL bVerifyPeer = TRUE;
  // Client: the name (DNS name or IP address) that the server's
  // certificate must carry; empty: the host the client was told to
  // connect to. Also sent as the server name indication for a DNS name.
  CString strPeerName;
  // Server: a client without a certificate that the trusted CA vouches
  // for is refused.
  BOOL bRequireClientCertificate = FALSE;
  TlsVersion minimumVersion = TlsVersion::k1_2;
  // How long a handshake of an accepted connection (or of a client whose
  // connect did not block) may take, in milliseconds; INFINITE: no limit.
  // A blocking connect's handshake is bounded by its connect time-out.
  DWORD dwHandshakeTimeout = 10000;
};

// The Windows Sockets error of a failed TLS handshake, or of a TLS record
// that cannot be read (damaged, or cut short by the end of the
// connection). A number of this layer's own.
inline constexpr int WSAETLSFAILED = 0x7710;

// True when the library was built with its TLS transport; without it,
// every request for TLS fails with WSAEPROTONOSUPPORT.
WIREKIT_API bool IsTlsAvailable();

}  // namespace wirekit
