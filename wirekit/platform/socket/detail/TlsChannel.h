// One TLS connection over a byte transport, as the socket layer uses it.
// Internal to the platform layer.
//
// TlsConfig is what a TlsSettings becomes once its files are read: made
// once per object that is given settings, shared by every connection made
// from it. TlsChannel is one connection's session: it reads ciphertext from
// its transport and hands out plaintext, and it takes plaintext and writes
// ciphertext. It never blocks: where it needs the transport to be readable
// it says so (kWantRead) and is called again.
//
// Writes never wait for the transport either: what the transport does not
// take at once is kept in an outgoing queue of ciphertext (pushed on by
// Flush and by every later write), and a write is refused (0 accepted)
// only while that queue is beyond its bound. Plaintext given before the
// handshake has ended waits, up to a bound, and goes out right after it.
//
// A channel without the TLS transport built in cannot be made: the
// factories fail with WSAEPROTONOSUPPORT.
//
// Distinct objects: safe. Shared objects: every member of TlsChannel is
// safe from any thread (one lock a channel, never held while waiting);
// TlsConfig is immutable.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/TlsSettings.h"

namespace wirekit::detail {

// The bytes under a channel: a descriptor, or memory in tests.
class TlsTransport {
 public:
  virtual ~TlsTransport() = default;
  // > 0: bytes read; 0: the peer has closed; kWouldBlock; kFailed (with
  // Error() the Windows Sockets error).
  virtual long Receive(void* buffer, std::size_t length) = 0;
  // >= 0: bytes taken (maybe fewer than asked); kWouldBlock; kFailed.
  // `more`: more bytes of the same unit follow at once.
  virtual long Send(const void* data, std::size_t length, bool more) = 0;
  virtual int Error() const = 0;

  static constexpr long kWouldBlock = -1;
  static constexpr long kFailed = -2;
};

// The transport of a socket: non-blocking recv and send on a descriptor,
// never raising SIGPIPE.
std::unique_ptr<TlsTransport> MakeDescriptorTransport(int fd);

class TlsConfig {
 public:
  virtual ~TlsConfig() = default;
  const TlsSettings& Settings() const { return m_settings; }
  // True when this end can serve (has a certificate and its key).
  virtual bool CanServe() const = 0;

 protected:
  explicit TlsConfig(const TlsSettings& settings) : m_settings(settings) {}

 private:
  TlsSettings m_settings;
};

// Reads the settings' files. Null on failure, with *error the reason and
// *wsaError WSAETLSFAILED (or WSAEPROTONOSUPPORT without TLS built in).
std::shared_ptr<const TlsConfig> MakeTlsConfig(const TlsSettings& settings, std::string* error, int* wsaError);
// The SetTls of every object that takes settings: *config becomes the
// settings read, or stays as it was when they cannot be used; then FALSE,
// with the calling thread's last error set and the reason in *reason.
BOOL ReadTlsSettings(const TlsSettings& settings, std::shared_ptr<const TlsConfig>* config, CString* reason);

// The reason of a worker's last TLS failure, noted on its thread and read
// on any other.
class TlsFailureNote {
 public:
  void Note(const CString& reason);  // an empty reason changes nothing
  CString Get() const;

 private:
  mutable std::mutex m_mutex;
  CString m_reason;
};

class TlsChannel {
 public:
  enum class Role { kClient, kServer };
  enum class Want { kNothing, kRead, kFailed };

  // What a read came to when it brought no byte.
  enum class End { kNone, kWouldBlock, kClosed, kFailed };
  struct ReadResult {
    std::size_t count = 0;
    End end = End::kNone;  // kNone when count > 0
  };

  // What is left in the outgoing queue after a flush.
  enum class Flushed { kEmpty, kPending, kFailed };

  virtual ~TlsChannel() = default;

  // Drives the handshake as far as the transport allows. kNothing: it has
  // ended well (also on later calls); kRead: call again once the transport
  // is readable (the outgoing queue may hold bytes to flush meanwhile);
  // kFailed: the connection is unusable (Error).
  virtual Want Handshake() = 0;
  virtual bool HandshakeDone() const = 0;
  virtual bool Failed() const = 0;

  // Up to `length` bytes of plaintext (kept when `peek`). Before the
  // handshake has ended it drives the handshake instead (kWouldBlock while
  // it goes on). A close without close_notify that ends the stream between
  // two records is a close; one inside a record is a failure, and the
  // bytes of that record are never delivered.
  virtual ReadResult Read(void* buffer, std::size_t length, bool peek) = 0;
  // Bytes held inside the session (plaintext not yet read, or ciphertext
  // read ahead from the transport) that a Read would look at without the
  // transport turning readable.
  virtual bool HasPending() const = 0;

  // Takes up to `length` bytes of plaintext; returns how many (0 while the
  // outgoing queue is beyond its bound), or -1 once the connection has
  // failed. `more`: the caller's next write continues the same unit, so
  // small pieces may be held back and sealed together (a write without it,
  // or a Read, seals them).
  virtual long Write(const void* data, std::size_t length, bool more) = 0;
  virtual Flushed Flush() = 0;
  virtual bool Queued() const = 0;

  // Sends close_notify as far as the transport takes it now; no wait.
  virtual void Shutdown() = 0;

  // The reason of the failure in words (empty while none), and its
  // Windows Sockets error: WSAETLSFAILED for a handshake or a record that
  // failed, the transport's own error (WSAECONNRESET, ...) otherwise.
  virtual std::string Error() const = 0;
  virtual int ErrorCode() const = 0;
  // Marks the channel failed from outside (a handshake that took too long).
  virtual void Fail(const std::string& reason) = 0;
  // The protocol version and cipher once the handshake has ended
  // ("TLSv1.3 TLS_AES_128_GCM_SHA256"); empty before.
  virtual std::string Description() const = 0;
};

// A channel in `role` over `transport`. `peerName`: what a client checks
// the server's certificate against (ignored by a server). Null on failure,
// with *error and *wsaError as for MakeTlsConfig.
std::unique_ptr<TlsChannel> MakeTlsChannel(std::shared_ptr<const TlsConfig> config, TlsChannel::Role role,
                                           const std::string& peerName, std::unique_ptr<TlsTransport> transport,
                                           std::string* error, int* wsaError);

}  // namespace wirekit::detail
