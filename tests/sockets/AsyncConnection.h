// An event socket (CAsyncSocket) connected to a raw peer, both on the
// calling thread, for the suites that watch its notices and sends.
#pragma once

#include <memory>

#include "SocketProbe.h"
#include "SocketTestUtil.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::test {

// An event socket connected to a raw peer, both on this thread.
struct Connection {
  Fd listening;
  Fd peer;
  std::unique_ptr<AsyncProbe> socket = std::make_unique<AsyncProbe>();

  // Connects, and waits for the notices that a new connection brings
  // (OnConnect unless the connect completed at once, then OnSend).
  bool Open() {
    int port = 0;
    listening = test::RawListen(&port);
    if (!socket->Create()) {
      return false;
    }
    const bool atOnce = socket->Connect("127.0.0.1", static_cast<UINT>(port));
    if (!atOnce && socket->GetLastError() != WSAEWOULDBLOCK) {
      return false;
    }
    peer = test::RawAccept(listening.Get());
    const bool connected = peer.Valid() && test::PumpUntil([&] {
      return (atOnce || socket->connects.load() == 1) && socket->sends.load() == 1;
    });
    if (!connected || (!atOnce && socket->connectError.load() != 0)) {
      return false;
    }
    socket->order.clear();
    return true;
  }
};

}  // namespace wirekit::test
