// Ports for tests that run side by side with many others (ctest -j): a
// server listens on port 0 wherever it can and tells the port the system
// gave it; FreePort is only for the few places that need a number before
// anything listens there.
#pragma once

#include <chrono>

#include "support/Support.h"

namespace wirekit::test {

// A TCP port that no other test can be given by the system meanwhile: it
// lies outside the ephemeral range, from which every bind to port 0 and
// every outgoing connect draws, and nothing was bound to it on this host
// (any address) a moment ago. -1 when no such port was found. For a port
// where nobody must listen, a server that has to be told its port before
// it listens, or a port handed to another process.
int FreePort();

// The port that a record or event stream server made with port 0 listens
// on, once its worker has begun listening; -1 when the listen failed or
// did not happen within `limit`. Called on the thread that made the server,
// after Create has returned.
template <class Server>
int ListeningPort(const Server& server, std::chrono::milliseconds limit = kPatience) {
  int port = 0;
  WaitUntil(
      [&] {
        port = server.GetLocalPort();
        return port > 0 || server.GetStartError() != 0;
      },
      limit);
  return port > 0 ? port : -1;
}

}  // namespace wirekit::test
