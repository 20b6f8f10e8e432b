// The OpenSSL BIO under a TLS channel: reads go straight to the channel's
// transport, writes go to the transport too and whatever it does not take
// at once waits in the outgoing queue, so a write of the session never has
// to be retried. Internal to the platform layer.
//
// It also follows the record framing of the bytes it reads, so that the end
// of the stream can be told apart: between two records (a close, even
// without close_notify) or inside one (a truncation).
//
// Distinct objects: safe. Shared objects: unsafe (the channel's lock
// covers it).
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit::detail {

// Where the stream read so far stands in the record framing: a record is a
// 5-byte header whose last two bytes give the length of the body after it.
class RecordFraming {
 public:
  void Advance(const unsigned char* data, std::size_t length);
  bool AtBoundary() const { return m_bodyLeft == 0 && m_headerHave == 0; }

 private:
  static constexpr int kHeaderSize = 5;
  unsigned char m_header[kHeaderSize] = {};
  int m_headerHave = 0;
  std::size_t m_bodyLeft = 0;
};

// Ciphertext that the transport has not taken yet, oldest first.
class OutgoingQueue {
 public:
  bool Empty() const { return m_head == m_bytes.size(); }
  std::size_t Size() const { return m_bytes.size() - m_head; }
  void Append(const void* data, std::size_t length);
  // Hands the transport as much as it takes. False when it failed.
  bool Push(TlsTransport& transport);

 private:
  std::string m_bytes;
  std::size_t m_head = 0;
};

struct BioState {
  TlsTransport* transport = nullptr;
  OutgoingQueue queue;
  RecordFraming framing;
  bool eof = false;          // the transport reported the peer's close
  int transportError = 0;    // the transport failed (its Windows Sockets error)
  bool more = false;         // the bytes being written are followed by more of the unit
};

// A BIO over `state`, which must outlive it; null when OpenSSL is out of
// memory.
BIO* MakeTransportBio(BioState* state);

}  // namespace wirekit::detail
