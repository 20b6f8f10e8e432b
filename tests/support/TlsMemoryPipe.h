// Two TLS transports joined in memory, for tests and fuzzers that drive a
// channel without a socket: what one end sends the other receives. Each
// direction can be closed (the reader then sees the end once its bytes are
// read), limited in what it holds (a full direction takes nothing: "would
// block"), or broken (the next call fails with `error`).
//
// Distinct objects: safe. Shared objects: unsafe (one thread).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit::test {

struct MemoryDirection {
  std::string bytes;
  bool closed = false;
  std::size_t capacity = static_cast<std::size_t>(-1);
  int error = 0;  // nonzero: broken
};

class MemoryTransport final : public detail::TlsTransport {
 public:
  MemoryTransport(std::shared_ptr<MemoryDirection> in, std::shared_ptr<MemoryDirection> out)
      : m_in(std::move(in)), m_out(std::move(out)) {}

  long Receive(void* buffer, std::size_t length) override {
    if (m_in->error != 0) {
      m_error = m_in->error;
      return kFailed;
    }
    if (m_in->bytes.empty()) {
      return m_in->closed ? 0 : kWouldBlock;
    }
    const std::size_t n = std::min(length, m_in->bytes.size());
    std::memcpy(buffer, m_in->bytes.data(), n);
    m_in->bytes.erase(0, n);
    return static_cast<long>(n);
  }

  long Send(const void* data, std::size_t length, bool) override {
    if (m_out->error != 0) {
      m_error = m_out->error;
      return kFailed;
    }
    const std::size_t room = m_out->capacity - std::min(m_out->capacity, m_out->bytes.size());
    if (room == 0) {
      return kWouldBlock;
    }
    const std::size_t n = std::min(length, room);
    m_out->bytes.append(static_cast<const char*>(data), n);
    ++m_sends;
    return static_cast<long>(n);
  }

  int Error() const override { return m_error; }
  int Sends() const { return m_sends; }

 private:
  std::shared_ptr<MemoryDirection> m_in;
  std::shared_ptr<MemoryDirection> m_out;
  int m_error = 0;
  int m_sends = 0;
};

// Both directions of one connection.
struct MemoryPipe {
  std::shared_ptr<MemoryDirection> toServer = std::make_shared<MemoryDirection>();
  std::shared_ptr<MemoryDirection> toClient = std::make_shared<MemoryDirection>();

  std::unique_ptr<MemoryTransport> ClientEnd() { return std::make_unique<MemoryTransport>(toClient, toServer); }
  std::unique_ptr<MemoryTransport> ServerEnd() { return std::make_unique<MemoryTransport>(toServer, toClient); }
};

}  // namespace wirekit::test
