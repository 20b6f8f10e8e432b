#include <wirekit/wirekit.h>

#include <cstdio>

using namespace wirekit;

class Telemetry : public CNetStream2 {
 public:
  ~Telemetry() override { Destroy(); }
  void OnReceive(BYTE*, int) override {}            // nothing comes back here
  void OnCommand(UINT) override {}
  void OnRun() override { Send(sample); }           // every pass of the run loop
  void OnMsgUser1(UINT w, long l) override {        // posted by the application
    std::printf("user message %u %ld\n", w, l);
    seen.SetEvent();
  }
  char sample[32] = "21.5 C";
  CEvent seen;
};

class Monitor : public CNetStream2 {
 public:
  ~Monitor() override { Destroy(); }
  void OnReceive(BYTE* data, int n) override {      // n bytes, at most one record; 0: closed
    if (n > 0 && (received += n) >= 32) {
      std::printf("the monitor got \"%s\"\n", reinterpret_cast<char*>(data));
      arrived.SetEvent();
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}
  int received = 0;
  CEvent arrived;
};

int main() {
  Monitor monitor;
  monitor.Create(0, /*dwTimeout=*/0, /*dwRecordSize=*/32);   // listens on; port 0: the system picks one
  for (int waited = 0; monitor.GetLocalPort() == 0; ++waited) {
    if (waited == 10000) {
      return 1;
    }
    Sleep(1);
  }

  Telemetry feed;
  if (!feed.Create("127.0.0.1", monitor.GetLocalPort(), /*dwTimeout=*/5000, /*dwRecordSize=*/32)) {
    return 1;                                       // WSAGetLastError() says why
  }
  feed.Run(100);                                    // OnRun about every 100 ms
  const bool arrived = monitor.arrived.Lock(10000);
  feed.Stop();                                      // the loop has ended when Stop returns
  PostThreadMessage(feed.GetThreadID(), WM_NETSTREAM2_USER1, 7, -1);
  const bool seen = feed.seen.Lock(10000);
  return arrived && seen ? 0 : 1;
}
