// Helpers for the record-stream tests: raw loopback sockets that act as a
// peer on the wire, bounded waits, and a connected pair of handles.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Support.h"
#include "wirekit/netstream/NetStream.h"

namespace wirekit::test {

inline constexpr std::chrono::milliseconds kGenerous = kPatience;

// One raw TCP socket, closed on destruction.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : m_fd(fd) {}
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  void Close();

  // A listener on 127.0.0.1 at a port the system picks; *port receives it.
  static RawSocket Listen(int* port, int backlog = 5);
  // Connected to 127.0.0.1:port, or invalid. rcvbuf > 0 shrinks the receive
  // buffer before the connect, so that a peer that never reads fills soon.
  static RawSocket Connect(int port, int rcvbuf = 0);
  // The next connection on this listener, waiting up to `limit`.
  RawSocket Accept(std::chrono::milliseconds limit = kGenerous) const;

  bool SendAll(const void* data, std::size_t size) const;
  // Exactly `size` bytes within `limit`; false on time-out, close or error.
  bool ReceiveExact(void* data, std::size_t size, std::chrono::milliseconds limit = kGenerous) const;
  // True when nothing readable shows up within `limit` (a bounded check
  // that something does not happen).
  bool StaysQuiet(std::chrono::milliseconds limit) const;
  // Bytes waiting unread in the kernel.
  int Unread() const;

 private:
  int m_fd = -1;
};

// Waits for a record on `stream`; the record lands in `out` (resized to the
// record size). False when none came within `limit`.
bool ReceiveRecord(wirekit::CNetStream& stream, int recordSize, std::vector<char>& out,
                   std::chrono::milliseconds limit = kGenerous);

// Makes a connected pair over loopback: `server` from CreateServer (with a
// time-out, so that it returns 1), `client` from CreateClient, the server
// sending when `serverSends`. Retries when the picked port was taken.
// Returns the port, or -1.
int StartPair(wirekit::CNetStream& server, wirekit::CNetStream& client, int recordSize, bool serverSends,
              const char* host = "127.0.0.1");

// A record of `size` bytes with content that differs by `seed`.
std::vector<char> Pattern(int size, int seed);

// Milliseconds that `action` took.
long long MillisecondsOf(const std::function<void()>& action);

// Checks that every descriptor a test opened is closed again by its end
// (the workers' sockets included).
class DescriptorCheck : public ::testing::Test {
 protected:
  void SetUp() override { m_before = OpenDescriptorCount(); }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= m_before; }))
        << OpenDescriptorCount() - m_before << " descriptors left open";
  }

 private:
  int m_before = 0;
};

}  // namespace wirekit::test
