// The blocking stream behind the common interface. Its calls block the
// thread that makes them, so a reader thread receives blocks as long as the
// connection lasts, a sender thread sends, and a third thread makes the
// connect or the accept; the test's thread owns the objects and destroys
// them, which ends every one of those calls.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "faults/Service.h"
#include "faults/TaskThread.h"
#include "support/Support.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::test {

namespace {

constexpr DWORD kBlockSize = 9000;  // two whole pieces of 4096 and a remainder

class BlockingService final : public Service {
 public:
  ~BlockingService() override { Destroy(); }

  std::string InboundUnit(int i) const override { return Pattern(kBlockSize, 600 + i); }
  std::string OutboundUnit(int i) const override { return Pattern(kBlockSize, 700 + i); }
  int UnitSize() const override { return static_cast<int>(kBlockSize); }

  void SetLiveness(const LIVENESS& liveness) override {
    m_listener.SetLiveness(liveness);
    m_stream.SetLiveness(liveness);
  }
  void SetBindAddress(const std::string& address) override { m_listener.SetBindAddress(address.c_str()); }
  void SetConnectTimeout(DWORD milliseconds) override { m_stream.SetConnectTimeout(milliseconds); }

  bool BeginServe(int* port) override {
    if (m_listener.Create(0, nullptr) != 1) {
      return false;
    }
    // Room for either family: the listener may be bound to an IPv6 address.
    SOCKADDR_STORAGE addr{};
    int length = sizeof addr;
    if (getsockname(m_listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&addr), &length) == SOCKET_ERROR) {
      return false;
    }
    // The port sits at the same place in both records.
    *port = (ntohs)(reinterpret_cast<const SOCKADDR_IN*>(&addr)->sin_port);
    // Takes the one connection this stream serves, waiting until it comes.
    m_opener.Post([this] { Opened(m_stream.Create(&m_listener, kBlockSize), false); });
    return true;
  }

  void BeginConnect(const std::string& host, int port) override {
    m_opener.Post([this, host, port] { Opened(m_stream.Create(CString(host.c_str()), port, kBlockSize), true); });
  }

  Outcome Await(std::chrono::milliseconds limit) override { return AwaitResult(m_openResult, limit); }

  void Send(int i) override {
    const int index = SendIssued();
    m_sender.Post([this, i, index] {
      SendBegan();
      const std::string block = OutboundUnit(i);
      SendEnded(index, m_stream.SendData(block.data()));
    });
  }

  int StartError() const override { return m_openError.load(); }

  void CheckFailedConnect(bool unresolvable) override {
    EXPECT_EQ(INVALID_SOCKET, m_stream.GetSocket()) << "a failed Create left a socket";
    if (unresolvable) {
      EXPECT_EQ(WSAEINVAL, m_openError.load()) << "an unresolvable host sets WSAEINVAL";
    } else {
      EXPECT_NE(0, m_openError.load()) << "a failed connect leaves its error";
    }
  }

  void Destroy() override {
    // Ends every blocking call: the connect or accept, the sends and the
    // receives fail once the socket is closed.
    m_stream.Destroy();
    m_listener.Destroy();
    m_opener.Join();
    // An accept that completed while the stream was being destroyed left a
    // socket behind: it goes now, before the reader is waited for.
    m_stream.Destroy();
    m_sender.Join();
    m_reader.Join();
  }

 private:
  void Opened(int result, bool connecting) {
    if (connecting && result == 0) {
      m_openError.store(WSAGetLastError());
    }
    m_openResult.store(result);
    if (result == 1) {
      m_reader.Post([this] { ReadBlocks(); });
    }
  }

  void ReadBlocks() {
    std::vector<char> block(kBlockSize);
    while (m_stream.ReceiveData(block.data()) == 1) {
      Deliver(std::string(block.data(), block.size()));
    }
    End();
  }

  CKSocketListener m_listener;
  CKSocketStream m_stream;
  std::atomic<int> m_openResult{-1};
  std::atomic<int> m_openError{0};
  // Last: their calls use the objects above.
  TaskThread m_opener;
  TaskThread m_sender;
  TaskThread m_reader;
};

}  // namespace

std::unique_ptr<Service> MakeBlockingService() { return std::make_unique<BlockingService>(); }

}  // namespace wirekit::test
