// The record stream's two readers under random chunking: the receiving
// role's record reader and the sending role's token reader, each fed by a
// raw loopback peer that cuts its bytes where the fuzzer says.
//
//  - Records (record size 13, so that records and 4-byte tokens never line
//    up): every record comes out of Receive whole, byte for byte and in
//    order, and each one is answered by exactly one token.
//  - Tokens (any four bytes; their value is ignored): the sender sends
//    exactly one queued record per whole token, whole and in order.
//
// Both streams and both raw peers live for the whole run; each input
// leaves them as it found them (no part record or token left over).
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/Failure.h"
#include "support/RunningLimit.h"
#include "wirekit/netstream/NetStream.h"

const char* const fuzz::kTarget = "net_record_receiver";

namespace {

using fuzz::Check;
using fuzz::CheckCall;

constexpr int kRecordSize = 13;
constexpr int kTokenSize = 4;
constexpr int kMaxRecords = 200;
// How long what is due may take to come, in time that the process could
// run (see RunningLimit).
constexpr std::chrono::seconds kDueLimit{5};

int Listen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CheckCall(fd >= 0, "cannot make the listening socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  CheckCall(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "cannot bind the listener");
  CheckCall(::listen(fd, 5) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0,
            "cannot listen");
  *port = ntohs(addr.sin_port);
  return fd;
}

// Whether `fd` has something to read within `ms`. A poll cut short by a
// signal (libFuzzer's time-out alarm, SIGALRM, does not restart calls) is
// no answer and is made again.
bool Readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&pfd, 1, ms);
  } while (ready < 0 && errno == EINTR);
  CheckCall(ready >= 0, "poll failed");
  return ready == 1;
}

// The stream's small tokens wait for the acknowledgement of the one before
// (Nagle); a peer that acknowledges at once keeps a run from crawling at
// the pace of delayed acknowledgements.
void AckAtOnce(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void WriteAll(int fd, const std::string& bytes) {
  AckAtOnce(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    CheckCall(n > 0, "send failed");
    done += static_cast<std::size_t>(n);
  }
}

// Exactly `count` bytes within a generous limit.
std::string ReadExactly(int fd, std::size_t count) {
  std::string got;
  char buffer[4096];
  fuzz::RunningLimit left(kDueLimit);
  while (got.size() < count) {
    Check(left.Left(), "bytes that are due did not come");
    AckAtOnce(fd);
    if (!Readable(fd, static_cast<int>(fuzz::RunningLimit::kLookEvery.count()))) {
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    CheckCall(n >= 0, "recv from the stream failed");
    Check(n > 0, "the stream closed its connection");
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Cuts `bytes` into the chunks the fuzzer picks. At each cut it either
// sends on at once or gives the stream's worker a moment, so that the
// reader meets the split unit.
void SendChunked(int fd, const std::string& bytes, FuzzedDataProvider& input) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t size = input.remaining_bytes() > 0
                                 ? input.ConsumeIntegralInRange<std::size_t>(1, bytes.size() - done)
                                 : bytes.size() - done;
    WriteAll(fd, bytes.substr(done, size));
    done += size;
    if (input.remaining_bytes() > 0 && input.ConsumeBool()) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

class Harness {
 public:
  Harness() {
    int port = 0;
    const int listener = Listen(&port);
    fuzz::CheckLibrary(m_receiver.CreateClient("127.0.0.1", port, kRecordSize, 0) == 1, "receiver did not start");
    m_recordPeer = AcceptOne(listener);
    fuzz::CheckLibrary(m_sender.CreateClient("127.0.0.1", port, kRecordSize, 1) == 1, "sender did not start");
    m_tokenPeer = AcceptOne(listener);
    ::close(listener);
    // The receiver answers its connection with a token; the sender says
    // nothing before it has one.
    ReadExactly(m_recordPeer, kTokenSize);
    Check(!Readable(m_tokenPeer, 0), "the sender spoke before any token");
  }
  ~Harness() {
    m_receiver.Destroy();
    m_sender.Destroy();
    ::close(m_recordPeer);
    ::close(m_tokenPeer);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void Records(FuzzedDataProvider& input) {
    const int count = input.ConsumeIntegralInRange<int>(0, kMaxRecords);
    const std::string records = input.ConsumeBytesAsString(static_cast<std::size_t>(count) * kRecordSize);
    const int whole = static_cast<int>(records.size() / kRecordSize);
    SendChunked(m_recordPeer, records.substr(0, static_cast<std::size_t>(whole) * kRecordSize), input);
    std::vector<char> buffer(kRecordSize + 1, '\x7E');
    for (int i = 0; i < whole; ++i) {
      fuzz::RunningLimit left(kDueLimit);
      while (m_receiver.Receive(buffer.data(), static_cast<int>(buffer.size())) != kRecordSize) {
        Check(left.Left(), "a record that came whole was not received");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      Check(std::string(buffer.data(), kRecordSize) == records.substr(static_cast<std::size_t>(i) * kRecordSize, kRecordSize),
            "a received record differs from the one sent, or came out of order");
      Check(buffer[kRecordSize] == '\x7E', "Receive wrote beyond the record");
    }
    // One token per record, all zero, and nothing more.
    const std::string tokens = ReadExactly(m_recordPeer, static_cast<std::size_t>(whole) * kTokenSize);
    Check(tokens.find_first_not_of('\0') == std::string::npos, "a token was not four zero bytes");
    Check(m_receiver.Receive(buffer.data(), static_cast<int>(buffer.size())) == 0, "a record nobody sent");
  }

  void Tokens(FuzzedDataProvider& input) {
    const int count = input.ConsumeIntegralInRange<int>(0, kMaxRecords);
    const bool queueFirst = input.ConsumeBool();
    std::string expected;
    std::vector<std::string> payloads;
    for (int i = 0; i < count; ++i) {
      const int length = input.ConsumeIntegralInRange<int>(0, kRecordSize);
      payloads.push_back(input.ConsumeBytesAsString(static_cast<std::size_t>(length)));
      std::string record = payloads.back();
      record.resize(kRecordSize, '\0');  // zero padding up to the record size
      expected += record;
    }
    auto queue = [&] {
      for (const std::string& payload : payloads) {
        Check(m_sender.Send(payload.data(), static_cast<int>(payload.size())) == 1, "Send refused a record");
      }
    };
    if (queueFirst) {
      queue();
    }
    // Token bytes are the fuzzer's: their value means nothing.
    std::string tokens = input.ConsumeBytesAsString(static_cast<std::size_t>(count) * kTokenSize);
    tokens.resize(static_cast<std::size_t>(count) * kTokenSize, '\x01');
    SendChunked(m_tokenPeer, tokens, input);
    if (!queueFirst) {
      queue();
    }
    Check(ReadExactly(m_tokenPeer, expected.size()) == expected, "the records sent are not the ones queued");
    Check(!Readable(m_tokenPeer, 0), "more records than tokens");
    // Each token answers the record before it and releases the next, so
    // once anything was sent, exactly the last record waits for its answer.
    m_sentAny = m_sentAny || count > 0;
    const int unanswered = m_sentAny ? 1 : 0;
    fuzz::RunningLimit left(kDueLimit);
    while (m_sender.GetUnansweredCount() != unanswered) {
      Check(left.Left(), "the count of unanswered records is off");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

 private:
  static int AcceptOne(int listener) {
    fuzz::RunningLimit left(kDueLimit);
    while (!Readable(listener, static_cast<int>(fuzz::RunningLimit::kLookEvery.count()))) {
      Check(left.Left(), "the stream did not connect");
    }
    int fd = -1;
    do {
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    CheckCall(fd >= 0, "accept failed");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  wirekit::CNetStream m_receiver;
  wirekit::CNetStream m_sender;
  int m_recordPeer = -1;
  int m_tokenPeer = -1;
  bool m_sentAny = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;  // both streams for the whole run
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    harness.Records(input);
  } else {
    harness.Tokens(input);
  }
  return 0;
}
