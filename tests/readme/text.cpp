#include <wirekit/wirekit.h>

#include <cstdio>
#include <memory>

using namespace wirekit;

// The receiving side: the node it accepted and the text that came.
struct Inbox {
  std::unique_ptr<CNetTextNode> node;
  CString text;
};

void OnText(CString text, void* user) {         // one message, up to 2047 bytes
  static_cast<Inbox*>(user)->text = text;
  PostQuitMessage(0);                            // ends the loop in main
}

int OnAccept(CNetTextListener* listener, void* user) {
  auto* inbox = static_cast<Inbox*>(user);
  inbox->node = std::make_unique<CNetTextNode>(&OnText, inbox);
  inbox->node->Create(listener);                 // takes the waiting connection
  return 1;
}

int main() {
  Inbox inbox;
  CNetTextListener listener;
  if (!listener.Create(0, &OnAccept, &inbox)) {  // port 0: the system picks one
    return 1;
  }
  CString address;
  UINT port = 0;
  listener.GetSockName(address, port);

  CNetTextNode client;
  if (!client.Create("127.0.0.1", static_cast<int>(port))) {
    return 1;
  }
  CParse msg;
  msg.SetOperator("hello");
  msg.SetProperty("from", CString("client"));
  client.SendText(msg.Encode());                 // the text and one zero byte

  // This thread's loop runs the listener's and the nodes' notifications.
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0)) {
    DispatchMessage(&m);
  }
  std::printf("received %s", inbox.text.GetString());
  return inbox.text == msg.Encode() ? 0 : 1;
}
