// A chat room client (see server.cpp for the messages).
//
//   chat_client HOST PORT NAME [LISTEN] [TEXT...]
//
// Joins the room as NAME, says each TEXT, then prints what the others say
// until LISTEN messages have come (0, the default: leave at once). Ends
// early when the server goes away.
#include <cstdio>
#include <cstdlib>

#include "../Arguments.h"
#include <wirekit/wirekit.h>

using namespace wirekit;

namespace {

// The connection to the server; what it receives is printed.
class ChatNode : public CNetTextNode {
 public:
  explicit ChatNode(int listen) : CNetTextNode(&ChatNode::OnText, this), m_left(listen) {}

  // The server closed: nothing more can come.
  void OnClose(int nErrorCode) override {
    CNetTextNode::OnClose(nErrorCode);
    PostQuitMessage(1);
  }

  bool Say(const char* op, const char* name, const char* value) {
    CParse message;
    message.SetOperator(op);
    message.SetProperty(name, value);
    return SendText(message.Encode()) == 1;
  }

 private:
  // Runs on this thread, from the message loop in main.
  static void OnText(CString strText, void* pUserData) {
    ChatNode& self = *static_cast<ChatNode*>(pUserData);
    CParse message;
    message.Decode(strText);
    CString from;
    CString text;
    if (message.GetOperator() == "said" && message.GetProperty("from", from) && message.GetProperty("text", text)) {
      std::printf("%s: %s\n", from.GetString(), text.GetString());
      std::fflush(stdout);
      if (--self.m_left == 0) {
        PostQuitMessage(0);
      }
    }
  }

  int m_left;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "HOST PORT NAME [LISTEN] [TEXT...]";
  if (example::WantsHelp(argc, argv, kUsage)) {
    return 0;
  }
  long port = 0;
  long listen = 0;
  if (argc < 4) {
    return example::WrongArguments(argv, kUsage, "HOST, PORT and NAME are needed");
  }
  if (!example::ReadNumber(argv[2], 1, 65535, &port)) {
    return example::WrongArguments(argv, kUsage, "PORT must be a number from 1 to 65535");
  }
  if (argc > 4 && !example::ReadNumber(argv[4], 0, 1000000, &listen)) {
    return example::WrongArguments(argv, kUsage, "LISTEN must be a number, 0 or more");
  }

  ChatNode node(static_cast<int>(listen));
  if (!node.Create(argv[1], static_cast<int>(port))) {  // blocks until connected or refused
    std::fprintf(stderr, "cannot connect to %s:%s (error %d)\n", argv[1], argv[2], WSAGetLastError());
    return 1;
  }
  bool sent = node.Say("join", "name", argv[3]);
  for (int i = 5; i < argc && sent; ++i) {
    sent = node.Say("say", "text", argv[i]);
  }
  if (!sent) {
    std::fprintf(stderr, "the server went away\n");
    return 1;
  }
  if (listen <= 0) {
    return 0;  // the node's destructor closes the connection: we leave
  }
  // Messages arrive through the node's notifications, run by this loop.
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    DispatchMessage(&msg);
  }
  return static_cast<int>(msg.wParam);
}
