// Listeners that meet a process without a descriptor to spare: the accept
// of a waiting connection fails (EMFILE) while the connection stays queued.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "faults/OwnerLoop.h"
#include "limits/RawClient.h"
#include "limits/Scenarios.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "support/TextEchoServer.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"

namespace wirekit::test {

namespace {

std::string Ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

// Checks three things in turn: an accept really fails, the listener stays idle while it cannot
// accept, and the queued peers are still served afterwards. A step that fails before the
// measurement returns at once, as the later ones build on it.
bool TextListenerResumesAfterDescriptorsRunOut(Report& report) {
  constexpr int kPeers = 4;  // fewer than the backlog: every handshake completes
  TextEchoServer server;
  OwnerLoop loop([&] {
    server.peers.clear();
    server.listener.Destroy();
  });
  int port = 0;
  // port is written only when both Create and GetSockName succeed, so a port still 0 covers either
  // failure.
  if (!loop.Run(
          [&] {
            CString address;
            UINT local = 0;
            if (server.listener.Create(0, &TextEchoServer::Accept, &server) == 1 &&
                server.listener.GetSockName(address, local)) {
              port = static_cast<int>(local);
            }
          },
          kSoon) ||
      port == 0) {
    report.Line("the listener did not start");
    return false;
  }
  // Built before TakeAll, because Connect below runs when no further descriptor can be opened.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kPeers; ++i) {
    clients.push_back(std::make_unique<RawClient>());
  }
  DescriptorFill fill;
  fill.TakeAll();
  for (auto& client : clients) {
    if (!client->Connect(port, kSoon)) {
      report.Line("a peer could not connect");
      return false;
    }
  }
  // Unless an accept is seen to fail, the figures below say nothing about the shortage.
  if (!WaitUntil([&] { return server.failedAccepts.load() >= 1; }, kSoon)) {
    report.Line("no accept failed: the process did not run short");
    return false;
  }
  // Measured while connections are still queued: a listener that retried its accept in a tight
  // loop would show up here. This thread itself sleeps meanwhile.
  const auto cpu = CpuOver(1000ms);
  report.Line("processor time in 1 s without descriptors: " + Ms(cpu));
  fill.Release();
  bool ok = cpu < kIdleCpuPerSecond;
  int served = 0;
  for (int i = 0; i < kPeers; ++i) {
    const std::string text = "ping " + std::to_string(i);
    // The length takes in the terminating NUL: "ping 0" is 6 characters and goes out as 7 bytes,
    // and the echo must bring back the same 7.
    const std::string message(text.c_str(), text.size() + 1);
    if (clients[static_cast<std::size_t>(i)]->Send(message) &&
        clients[static_cast<std::size_t>(i)]->Read(message.size(), kSoon) == message) {
      ++served;
    }
  }
  report.Line("peers served once descriptors were free: " + std::to_string(served) + " of " +
              std::to_string(kPeers) + " (" + std::to_string(server.failedAccepts.load()) + " accepts failed)");
  return ok && served == kPeers;
}

// The peer sends nothing itself; the token it waits for can come only after the accept, so its
// arrival shows that the queued connection was taken up.
bool RecordServerServesPeerThatCameDuringTheFailures(Report& report) {
  CNetStream stream;
  // The receiving end sends its first token as soon as it has accepted.
  stream.CreateServer(0, 4, 0, 0);
  const int port = ListeningPort(stream, kSoon);
  if (port < 0) {
    report.Line("the server did not start listening");
    return false;
  }
  RawClient client;
  DescriptorFill fill;
  fill.TakeAll();
  if (!client.Connect(port, kSoon)) {
    report.Line("the peer could not connect");
    return false;
  }
  const auto cpu = CpuOver(1000ms);
  report.Line("processor time in 1 s without descriptors: " + Ms(cpu));
  fill.Release();
  const std::string token = client.Read(4, kSoon);
  report.Line(token.size() == 4 ? "the peer was served once descriptors were free"
                                : "the peer that came during the failures was never served");
  // The count constructor is what gives four zero bytes; a plain literal would end at its first
  // NUL.
  const bool ok = cpu < kIdleCpuPerSecond && token == std::string(4, '\0');
  stream.Destroy();
  return ok;
}

namespace {

// An event-stream end that counts what it receives and lets the case send.
class CountingStream final : public CNetStream2 {
 public:
  // Destroy is called here, while the derived part still exists: once the base destructor runs,
  // OnReceive no longer reaches this class and m_received is gone.
  ~CountingStream() override { Destroy(); }
  void OnReceive(BYTE*, int nLength) override {
    if (nLength > 0) {
      m_received.fetch_add(nLength);
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}

  int SendRecord(const void* pData) { return Send(pData); }
  int Received() const { return m_received.load(); }

 private:
  // Atomic, so that Received() can be polled while another thread adds to it.
  std::atomic<int> m_received{0};
};

}  // namespace

bool EventServerSurvivesAFailedAccept(Report& report) {
  CountingStream server;
  server.Create(0, 0, 8);  // 0 at once: no client yet; it goes on listening
  const int port = ListeningPort(server, kSoon);
  if (port < 0) {
    report.Line("the server did not start listening");
    return false;
  }
  auto first = std::make_unique<RawClient>();
  // The 8 bytes show that this connection was accepted before the fill, so the later checks have a
  // working one to protect.
  if (!first->Connect(port, kSoon) || !first->Send("AAAAAAAA") || !WaitUntil([&] { return server.Received() >= 8; }, kSoon)) {
    report.Line("the first client was not served");
    return false;
  }
  RawClient second;
  DescriptorFill fill;
  fill.TakeAll();
  if (!second.Connect(port, kSoon)) {
    report.Line("the second client could not connect");
    return false;
  }
  const auto cpu = CpuOver(1000ms);
  report.Line("processor time in 1 s without descriptors: " + Ms(cpu));
  bool ok = cpu < kIdleCpuPerSecond;
  const bool sent = server.SendRecord("12345678") == 1 && first->Read(8, kSoon) == "12345678";
  report.Line(sent ? "the current connection still carries records after the failed accept"
                   : "the failed accept ended the current connection");
  ok = ok && sent;
  fill.Release();
  // The count runs over all connections: 8 bytes from the first client leave it at 8, and it
  // reaches 16 only when the second client's 8 arrive too.
  const bool served = second.Send("BBBBBBBB") && WaitUntil([&] { return server.Received() >= 16; }, kSoon);
  report.Line(served ? "the second client was accepted once descriptors were free"
                     : "the server stopped listening after the failed accept");
  // SendRecord names no client, so a record read by the second one shows that it is now the
  // current connection.
  ok = ok && served && server.SendRecord("87654321") == 1 && second.Read(8, kSoon) == "87654321";
  server.Destroy();
  return ok;
}

}  // namespace wirekit::test
