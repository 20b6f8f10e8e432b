#include <wirekit/wirekit.h>

#include <cstdio>

using namespace wirekit;

int main() {
  HANDLE waiting = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  CKSocketListener listener;
  listener.Create(0, waiting);                      // signalled while a connection waits
  SOCKADDR_IN local{};
  int length = sizeof local;
  getsockname(listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length);   // port 0: which one

  CKSocketStream out;
  if (!out.Create("127.0.0.1", ntohs(local.sin_port), 4096)) {
    return 1;
  }
  WaitForSingleObject(waiting, INFINITE);
  CKSocketStream in;
  in.Create(&listener, 4096);
  static char block[4096] = "one block";
  static char buffer[4096];
  out.SendData(block);                              // exactly one 4096-byte block
  in.ReceiveData(buffer);
  std::printf("received \"%s\"\n", buffer);

  listener.Destroy();                               // before the event it signals goes
  CloseHandle(waiting);
  return buffer[0] == 'o' ? 0 : 1;
}
