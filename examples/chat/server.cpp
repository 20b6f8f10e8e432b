// A chat room over text nodes and property messages.
//
//   chat_server PORT [CLIENTS]
//
// Listens on PORT (0: a port the system picks; the port is printed). Every
// client speaks in property messages, one per text message:
//
//   <join name "alice">        enter the room under a name
//   <say text "hello">         say something to everybody else
//
// and the server relays every "say" to every other client as
//
//   <said from "alice" text "hello">
//
// With CLIENTS > 0 the server ends once that many clients have joined and
// all of them have left; otherwise it runs until it is killed.
//
// Everything runs on the main thread: the listener and the nodes are
// notified from its message loop (GetMessage / DispatchMessage), so the
// code needs no locks.
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "../Arguments.h"
#include <wirekit/wirekit.h>

using namespace wirekit;

namespace {

// Posted to ourselves when a member's connection has ended: a node must
// not be deleted from inside its own notification, so the loop does it.
constexpr UINT WM_MEMBER_LEFT = WM_USER + 1;

class Room;

// One connected client. The node calls OnText for every message it gets.
class Member : public CNetTextNode {
 public:
  explicit Member(Room* room) : CNetTextNode(&Member::OnText, this), m_room(room) {}

  std::string m_name;  // empty until the client has joined

  // A close of the peer closes our socket; tell the loop to tidy up.
  void OnClose(int nErrorCode) override {
    CNetTextNode::OnClose(nErrorCode);
    NoteEnd();
  }
  void OnReceive(int nErrorCode) override {
    CNetTextNode::OnReceive(nErrorCode);
    NoteEnd();
  }

 private:
  static void OnText(CString strText, void* pUserData);
  void NoteEnd() {
    if (m_hSocket == INVALID_SOCKET && !m_ended) {
      m_ended = true;
      PostThreadMessage(GetCurrentThreadId(), WM_MEMBER_LEFT, 0, 0);
    }
  }

  Room* m_room;
  bool m_ended = false;
};

class Room {
 public:
  explicit Room(int expected) : m_expected(expected) {}

  // The listener's callback: a client is waiting; accept it into a node.
  static int OnAccept(CNetTextListener* pListener, void* pUserData) {
    Room& room = *static_cast<Room*>(pUserData);
    auto member = std::make_unique<Member>(&room);
    if (member->Create(pListener)) {
      room.m_members.push_back(std::move(member));
    }
    return 1;
  }

  void Handle(Member& from, const CString& text) {
    CParse message;
    message.Decode(text);
    if (message.GetOperator() == "join") {
      CString name;
      message.GetProperty("name", name);
      from.m_name = name.IsEmpty() ? "guest" : name.Str();
      ++m_joined;
      std::printf("%s joined\n", from.m_name.c_str());
    } else if (message.GetOperator() == "say" && !from.m_name.empty()) {
      CString said;
      message.GetProperty("text", said);
      std::printf("%s: %s\n", from.m_name.c_str(), said.GetString());
      Relay(from, said);
    }
    std::fflush(stdout);
  }

  // Drops the members whose connection has ended. True when the room is
  // done: every expected client has joined and left.
  bool RemoveLeft() {
    m_members.remove_if([](const std::unique_ptr<Member>& m) {
      if (m->m_hSocket != INVALID_SOCKET) {
        return false;
      }
      std::printf("%s left\n", m->m_name.empty() ? "a visitor" : m->m_name.c_str());
      return true;
    });
    std::fflush(stdout);
    return m_expected > 0 && m_joined >= m_expected && m_members.empty();
  }

 private:
  void Relay(const Member& from, const CString& said) {
    CParse relay;
    relay.SetOperator("said");
    relay.SetProperty("from", CString(from.m_name.c_str()));
    relay.SetProperty("text", said);
    const CString line = relay.Encode();
    for (const std::unique_ptr<Member>& member : m_members) {
      if (member.get() != &from && !member->m_name.empty() && member->m_hSocket != INVALID_SOCKET) {
        member->SendText(line);
      }
    }
  }

  int m_expected;
  int m_joined = 0;
  std::list<std::unique_ptr<Member>> m_members;
};

void Member::OnText(CString strText, void* pUserData) {
  Member& self = *static_cast<Member*>(pUserData);
  self.m_room->Handle(self, strText);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "PORT [CLIENTS]   (PORT 0: one the system picks)";
  if (example::WantsHelp(argc, argv, kUsage)) {
    return 0;
  }
  long port = 0;
  long clients = 0;
  if (argc < 2 || argc > 3) {
    return example::WrongArguments(argv, kUsage, "wrong number of arguments");
  }
  if (!example::ReadNumber(argv[1], 0, 65535, &port)) {
    return example::WrongArguments(argv, kUsage, "PORT must be a number from 0 to 65535");
  }
  if (argc > 2 && !example::ReadNumber(argv[2], 0, 1000000, &clients)) {
    return example::WrongArguments(argv, kUsage, "CLIENTS must be a number, 0 or more");
  }

  Room room(static_cast<int>(clients));
  CNetTextListener listener;
  if (!listener.Create(static_cast<int>(port), &Room::OnAccept, &room)) {
    const int error = WSAGetLastError();
    if (error == WSAEADDRINUSE) {
      std::fprintf(stderr, "cannot listen on port %ld: the port is in use\n", port);
    } else {
      std::fprintf(stderr, "cannot listen on port %ld (error %d)\n", port, error);
    }
    return 1;
  }
  CString address;
  UINT actual = 0;
  listener.GetSockName(address, actual);
  std::printf("listening on port %u\n", actual);
  std::fflush(stdout);

  // The one loop that serves the listener and every member.
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    if (msg.message == WM_MEMBER_LEFT) {
      if (room.RemoveLeft()) {
        break;
      }
    } else {
      DispatchMessage(&msg);
    }
  }
  return 0;
}
