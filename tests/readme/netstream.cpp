#include <wirekit/wirekit.h>

#include <cstdio>

using namespace wirekit;

int main() {
  CNetStream server, client;
  // The receiving end listens first. With nTimeout 0 CreateServer returns
  // at once (0: no client yet) and its worker goes on listening.
  server.CreateServer(0, 1024, /*nTimeout=*/0, /*bSender=*/0);   // port 0: the system picks one
  while (server.GetState() == NetStreamState::kStarting) {
    Sleep(1);
  }
  if (server.GetState() != NetStreamState::kListening) {
    return 1;                                                     // GetStartError() says why
  }

  client.CreateClient("127.0.0.1", server.GetLocalPort(), 1024, /*bSender=*/1);   // returns at once
  const char data[700] = "a record";
  client.Send(data, sizeof data);               // queued; zero-padded to 1024 bytes

  char record[1024];
  for (int waited = 0; server.Receive(record, sizeof record) == 0; ++waited) {   // never blocks
    if (waited == 10000 || client.GetState() == NetStreamState::kIdle) {
      return 1;                                 // nothing in 10 s, or the connect failed
    }
    Sleep(1);
  }
  std::printf("received \"%s\" in a record of %zu bytes\n", record, sizeof record);
  return 0;
}
