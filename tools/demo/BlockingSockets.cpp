// Step 4: a CKSocketListener and two CKSocketStream objects moving blocks
// both ways at once. A server thread waits for the listener's event,
// accepts the connection into a stream and sends every block it receives
// back inverted. On the client a thread of its own sends every block while
// the demo thread receives and checks the echoes: one thread may send while
// another receives, and keeping both directions busy is how a blocking
// stream is meant to be driven (one block at a time, waiting for each
// echo, would spend most of its time in TCP's delayed acknowledgements).
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "demo/Demo.h"
#include "demo/Loopback.h"
#include "demo/StepLog.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::tool::demo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kBlockSize = 64 * 1024;  // sent in pieces of at most 4096 bytes
constexpr int kBlocks = 64;

// The application's event for the listener; released with this object.
class Event {
 public:
  Event() : m_handle(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (m_handle != nullptr) {
      CloseHandle(m_handle);
    }
  }
  HANDLE Get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

int LocalPort(SOCKET socket) {
  SOCKADDR_IN address{};
  int length = sizeof address;
  if (getsockname(socket, reinterpret_cast<SOCKADDR*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::vector<unsigned char> BlockOf(int index) {
  return GeneratedBytes(kBlockSize, 1000u + static_cast<std::uint32_t>(index));
}

void Invert(std::vector<unsigned char>& block) {
  for (unsigned char& byte : block) {
    byte = static_cast<unsigned char>(~byte);
  }
}

// What the server thread did, read by the demo thread after the join.
struct ServerSide {
  bool signalled = false;
  bool accepted = false;
  std::string peer;
  int echoed = 0;
};

void Serve(CKSocketListener& listener, HANDLE event, DWORD waitMs, ServerSide& side) {
  side.signalled = WaitForSingleObject(event, waitMs) == WAIT_OBJECT_0;
  if (!side.signalled) {
    return;
  }
  CKSocketStream stream;
  side.accepted = stream.Create(&listener, kBlockSize) == 1;
  if (!side.accepted) {
    return;
  }
  CString address;
  unsigned int port = 0;
  if (stream.GetPeerName(address, &port)) {
    side.peer = address.Str() + ":" + std::to_string(port);
  }
  std::vector<unsigned char> block(kBlockSize);
  // Ends when the client has had every block back or closes its end.
  while (side.echoed < kBlocks && stream.ReceiveData(block.data()) == 1) {
    Invert(block);
    if (stream.SendData(block.data()) != 1) {
      break;
    }
    ++side.echoed;
  }
}

}  // namespace

void RunBlockingSockets(StepLog& log, const DemoOptions& options) {
  const auto waitMs = static_cast<DWORD>(options.limitSeconds * 1000 / 3);
  Event event;
  CKSocketListener listener;
  const bool listening = event.Get() != nullptr && listener.Create(0, event.Get()) == 1;
  const int port = listening ? LocalPort(listener.GetSocket()) : 0;
  if (!log.Check(listening && port != 0, "listener listens on a port the system picked")) {
    return;
  }
  log.Say("listener on port " + std::to_string(port) + "; blocks of " + std::to_string(kBlockSize) + " B");

  ServerSide side;
  std::thread server([&] { Serve(listener, event.Get(), waitMs, side); });
  CKSocketStream client;
  const bool connected = client.Create(kLoopback, port, kBlockSize) == 1;
  log.Check(connected, "client stream connects", "error " + std::to_string(WSAGetLastError()));

  const Clock::time_point start = Clock::now();
  int matched = 0;
  int firstBad = -1;
  int sent = 0;
  if (connected) {
    std::thread sender([&client, &sent] {
      for (; sent < kBlocks; ++sent) {
        if (client.SendData(BlockOf(sent).data()) != 1) {
          break;
        }
      }
    });
    std::vector<unsigned char> echo(kBlockSize);
    while (matched < kBlocks && client.ReceiveData(echo.data()) == 1) {
      std::vector<unsigned char> expected = BlockOf(matched);
      Invert(expected);
      if (expected != echo) {
        firstBad = matched;
        break;
      }
      ++matched;
    }
    if (matched < kBlocks) {
      client.Destroy();  // a send still blocked on the connection fails now
    }
    sender.join();
  }
  const std::chrono::nanoseconds elapsed = Clock::now() - start;
  CString peer;
  unsigned int peerPort = 0;
  const bool named = connected && client.GetPeerName(peer, &peerPort) == 1;
  // Closing our end ends a server still waiting in ReceiveData.
  client.Destroy();
  server.join();

  log.Check(side.signalled, "listener signals the event for the waiting connection");
  log.Check(side.accepted, "server stream accepts it from the listener", "peer " + side.peer);
  log.Check(named && peer == kLoopback && static_cast<int>(peerPort) == port,
            "client's GetPeerName names the listener", peer.Str() + ":" + std::to_string(peerPort));
  log.Check(sent == kBlocks, "client sends every block", std::to_string(sent) + " of " + std::to_string(kBlocks));
  log.Check(matched == kBlocks, "every block comes back inverted, byte for byte",
            firstBad >= 0 ? "block " + std::to_string(firstBad) + " differs"
                          : std::to_string(matched) + " of " + std::to_string(kBlocks) + " blocks");
  const double bytes = 2.0 * matched * kBlockSize;
  log.Say(std::to_string(matched) + " blocks each way in " + FormatDuration(elapsed) + ", " +
          FormatRate(bytes, elapsed) + " both ways together");
  listener.Destroy();
  log.SetTiming(elapsed, std::to_string(kBlocks) + " blocks of " + std::to_string(kBlockSize / 1024) +
                             " KiB each way, " + FormatRate(bytes, elapsed));
}

}  // namespace wirekit::tool::demo
