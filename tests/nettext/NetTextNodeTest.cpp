// Messages between nodes over real loopback connections.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTextHarness.h"

namespace wirekit::test {
namespace {

// Checks the message format, a text followed by one zero byte, and how nodes deliver it: one
// message per read notification, in order, with incomplete ones left waiting. Some tests join two
// nodes through a Server. Others put a RawPeer on one end, to see the exact bytes on the wire or
// to choose how messages are split and joined. Deliveries are awaited with PumpUntil, and the
// recorded texts are then compared whole, so extra or reordered messages show up too. The helper
// here supplies the 255 byte values from 1 to 255, leaving out zero because it ends a message.
std::string AllNonZeroBytes() {
  std::string bytes;
  for (int c = 1; c < 256; ++c) {
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

struct TextCase {
  const char* name;
  std::string text;
};

// Texts that must arrive exactly as sent, whatever the bytes.
const std::vector<TextCase>& TextCases() {
  // Built on the first call and kept, so the returned reference stays valid. The last row has 2047
  // characters, which together with the closing zero fill the 2048-byte window exactly.
  static const std::vector<TextCase> cases = {
      {"empty text is a lone zero byte", ""},
      {"short text", "hello"},
      {"line with its newline", "<login user=\"kim`slee\">\n"},
      {"every non-zero byte, unconverted", AllNonZeroBytes()},
      {"longest receivable text", std::string(2047, 'x')},
  };
  return cases;
}

TEST(NetTextNode, TextsArriveExactlyInBothDirections) {
  Server server;
  ASSERT_TRUE(server.Start());
  ClientPair pair;
  ASSERT_TRUE(Connect(server, pair));
  Peer& accepted = server.At(0);

  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.name);
    const CString text(c.text);
    // One connection serves all cases, so texts of the previous case have to go before the waits
    // below can mean anything.
    accepted.inbox.texts.clear();
    pair.inbox.texts.clear();
    ASSERT_EQ(pair.client.SendText(text), 1);
    // This asks whether a message has come, not whether it has content: the empty text also adds
    // an entry.
    ASSERT_TRUE(PumpUntil([&] { return !accepted.inbox.texts.empty(); }));
    EXPECT_EQ(accepted.inbox.texts, std::vector<std::string>{c.text});

    ASSERT_EQ(accepted.node.SendText(text), 1);
    ASSERT_TRUE(PumpUntil([&] { return !pair.inbox.texts.empty(); }));
    EXPECT_EQ(pair.inbox.texts, std::vector<std::string>{c.text});
  }
}

TEST(NetTextNode, SendTextPutsTextAndOneZeroOnTheWire) {
  // A plain socket takes the listening side, so the bytes can be examined before any node
  // interprets them.
  RawPeer listening;
  const int port = listening.Listen();
  ASSERT_GT(port, 0);
  CNetTextNode node;
  ASSERT_EQ(node.Create("127.0.0.1", port), 1);
  // Create has already succeeded by now, since the system completes the connection while it waits
  // in the listen queue.
  std::unique_ptr<RawPeer> far = listening.Accept();
  ASSERT_NE(far, nullptr);

  ASSERT_EQ(node.SendText("abc"), 1);
  ASSERT_EQ(node.SendText(""), 1);
  // Three letters, their zero and the lone zero of the empty text make 5 bytes. The expected
  // string needs its length too, or it would stop at the first zero.
  EXPECT_EQ(far->Read(5), std::string("abc\0\0", 5));
}

// A zero at position k of a string of length n: the k characters, then
// n - k + 1 zero bytes, which the receiver turns into the text and n - k
// empty messages.
TEST(NetTextNode, ZeroInsideTextEndsItAndSendsEmptyMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t k;
  };
  // In the short case n is 6 and k is 2: "ab" and 5 zero bytes go out, and "ab" and 4 empty
  // messages come in. In the long case n is 700 and k is 600, which gives 101 zero bytes and 100
  // empty messages.
  const Case cases[] = {
      {"short", std::string("ab\0cde", 6), 2},
      {"longer than a stack buffer", std::string(600, 'x') + std::string(1, '\0') + std::string(99, 'y'), 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pointer and length are passed so that the characters behind the inner zero stay part of the
    // string; the length check below confirms it.
    const CString text(c.bytes.data(), static_cast<int>(c.bytes.size()));
    const std::size_t n = c.bytes.size();
    ASSERT_EQ(static_cast<std::size_t>(text.GetLength()), n);

    RawPeer listening;
    const int port = listening.Listen();
    ASSERT_GT(port, 0);
    CNetTextNode toRaw;
    ASSERT_EQ(toRaw.Create("127.0.0.1", port), 1);
    std::unique_ptr<RawPeer> far = listening.Accept();
    ASSERT_NE(far, nullptr);
    ASSERT_EQ(toRaw.SendText(text), 1);
    EXPECT_EQ(far->Read(n + 1), c.bytes.substr(0, c.k) + std::string(n - c.k + 1, '\0'));

    Server server;
    ASSERT_TRUE(server.Start());
    ClientPair pair;
    ASSERT_TRUE(Connect(server, pair));
    ASSERT_EQ(pair.client.SendText(text), 1);
    Inbox& inbox = server.At(0).inbox;
    ASSERT_TRUE(PumpUntil([&] { return inbox.texts.size() >= n - c.k + 1; }));
    // Starts as n - k + 1 empty strings; only the first is then replaced by the real text.
    std::vector<std::string> expected(n - c.k + 1);
    expected[0] = c.bytes.substr(0, c.k);
    EXPECT_EQ(inbox.texts, expected);
  }
}

// Looks, inside its first callback, at what is still queued behind the
// first message.
struct PeekingPeer {
  std::vector<std::string> texts;
  std::string leftAfterFirst;
  // Declared last, so the vector and string its callback writes to are constructed before the node
  // and destroyed after it.
  CNetTextNode peeking{&PeekingPeer::OnText, this};

  static void OnText(CString text, void* p) {
    auto* self = static_cast<PeekingPeer*>(p);
    self->texts.push_back(text.Str());
    if (self->texts.size() == 1) {
      char left[16] = {};
      // Peeking leaves the bytes in the socket, so the second message can still be delivered by
      // the next notification.
      const int n = self->peeking.Receive(left, sizeof left, MSG_PEEK);
      // Assigned by length because the peeked bytes contain a zero. An error or a closed
      // connection leaves the string empty.
      self->leftAfterFirst.assign(left, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  }
};

TEST(NetTextNode, TwoMessagesInOneSegmentComeOnePerNotification) {
  Server server;
  ASSERT_TRUE(server.Start());
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(server.Port()));
  ASSERT_TRUE(server.AwaitPeers(1));
  Peer& peer = server.At(0);

  ASSERT_TRUE(raw.Send(std::string_view("one\0two\0", 8)));
  ASSERT_TRUE(PumpUntil([&] { return peer.inbox.texts.size() >= 2; }));
  EXPECT_EQ(peer.inbox.texts, (std::vector<std::string>{"one", "two"}));
  // The second entry proves that the node is notified again for bytes already queued, although the
  // peer sent nothing more.
  EXPECT_EQ(peer.node.perNotification, (std::vector<std::size_t>{1, 1}));
}

TEST(NetTextNode, FirstNotificationConsumesExactlyTheFirstMessage) {
  CNetTextListener listener;
  PeekingPeer peer;
  bool accepted = false;
  // Kept in a named AcceptFunction because ListenOn hands the listener its address; a temporary
  // would be gone when the connection arrives.
  AcceptFunction onAccept = [&](CNetTextListener* l) {
    accepted = peer.peeking.Create(l) == 1;
    return 1;
  };
  const int port = ListenOn(listener, onAccept);
  ASSERT_NE(port, 0);
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(port));
  ASSERT_TRUE(PumpUntil([&] { return accepted; }));

  ASSERT_TRUE(raw.Send(std::string_view("one\0two\0", 8)));
  ASSERT_TRUE(PumpUntil([&] { return peer.texts.size() >= 2; }));
  EXPECT_EQ(peer.texts, (std::vector<std::string>{"one", "two"}));
  // Seen from inside the first callback, "two" and its zero are still in the socket: the node had
  // taken just the four bytes of the first message and had not read ahead into a buffer of its
  // own.
  EXPECT_EQ(peer.leftAfterFirst, std::string("two\0", 4));
}

TEST(NetTextNode, MessageSplitAcrossSegmentsArrivesWholeOnce) {
  Server server;
  ASSERT_TRUE(server.Start());
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(server.Port()));
  ASSERT_TRUE(server.AwaitPeers(1));
  Peer& peer = server.At(0);

  ASSERT_TRUE(raw.Send("hel"));
  ASSERT_TRUE(PumpUntil([&] { return peer.node.notifications >= 1; }));
  // The incomplete message is left queued; the node is not called over and
  // over while nothing new comes.
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  // One extra notification is tolerated. A node called again and again for the same three bytes
  // would go far beyond 2 in that time.
  EXPECT_LE(peer.node.notifications, 2);
  EXPECT_TRUE(peer.inbox.texts.empty());
  EXPECT_TRUE(IsOpen(peer.node));

  ASSERT_TRUE(raw.Send(std::string_view("lo\0", 3)));
  ASSERT_TRUE(PumpUntil([&] { return !peer.inbox.texts.empty(); }));
  EXPECT_EQ(peer.inbox.texts, std::vector<std::string>{"hello"});
}

TEST(NetTextNode, NodeWithoutCallbackConsumesAndDropsMessages) {
  CNetTextListener listener;
  // Without an inbox the node gets a null callback and records nothing per notification, so
  // `notifications` is the one sign of progress.
  CountingNode silent(nullptr);
  bool accepted = false;
  AcceptFunction onAccept = [&](CNetTextListener* l) {
    accepted = silent.Create(l) == 1;
    return 1;
  };
  const int port = ListenOn(listener, onAccept);
  ASSERT_NE(port, 0);
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(port));
  ASSERT_TRUE(PumpUntil([&] { return accepted; }));

  ASSERT_TRUE(raw.Send(std::string_view("a\0b\0", 4)));
  ASSERT_TRUE(PumpUntil([&] { return silent.notifications >= 2; }));
  // Both were taken: the node answers the next message with a third
  // notification, and stays connected.
  ASSERT_TRUE(raw.Send(std::string_view("c\0", 2)));
  ASSERT_TRUE(PumpUntil([&] { return silent.notifications >= 3; }));
  EXPECT_TRUE(IsOpen(silent));
  ASSERT_EQ(silent.SendText("still here"), 1);
  // Ten characters and the closing zero make 11 bytes.
  EXPECT_EQ(raw.Read(11), std::string("still here\0", 11));
}

TEST(NetTextNode, SendTextWithoutConnectionFails) {
  CNetTextNode never;
  EXPECT_EQ(never.SendText("x"), 0);

  Server server;
  ASSERT_TRUE(server.Start());
  ClientPair pair;
  ASSERT_TRUE(Connect(server, pair));
  // Closes the sending end itself, so the failure below does not depend on any event from the
  // peer.
  pair.client.Close();
  EXPECT_EQ(pair.client.SendText("x"), 0);
}

TEST(NetTextNode, ManyConnectionsOnOneThreadKeepTheirOwnOrder) {
  constexpr int kClients = 16;
  constexpr int kMessages = 25;
  Server server;
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<ClientPair>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ClientPair>());
    // Connect returns after the server has accepted this client, which ties client i to peer i for
    // the comparison at the end.
    ASSERT_TRUE(Connect(server, *clients.back()));
  }
  for (int m = 0; m < kMessages; ++m) {
    for (int i = 0; i < kClients; ++i) {
      // The number names both sender and position: message 7 of client 3 is "3007". As m stays
      // below 1000, no two clients send the same text, and one that reached the wrong inbox would
      // be noticed. Going round the clients for each m interleaves the connections.
      ASSERT_EQ(clients[static_cast<std::size_t>(i)]->client.SendText(CString(std::to_string(i * 1000 + m))), 1);
    }
  }
  ASSERT_TRUE(PumpUntil([&] {
    for (auto& peer : server.Peers()) {
      if (peer->inbox.texts.size() < static_cast<std::size_t>(kMessages)) {
        return false;
      }
    }
    return true;
  }));
  // Peers were accepted in the order the clients connected.
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> expected;
    for (int m = 0; m < kMessages; ++m) {
      expected.push_back(std::to_string(i * 1000 + m));
    }
    EXPECT_EQ(server.At(static_cast<std::size_t>(i)).inbox.texts, expected);
  }
}

// The text callback may destroy its own node; later queued bytes are then
// never looked at.
TEST(NetTextNode, CallbackMayDestroyItsNode) {
  CNetTextListener listener;
  struct Owner {
    std::unique_ptr<CNetTextNode> node;
    std::vector<std::string> texts;
  } owner;
  // Captures nothing, so it converts to the plain function pointer the node expects; its state
  // comes through the user data.
  const auto dropOnBye = [](CString text, void* p) {
    auto* o = static_cast<Owner*>(p);
    o->texts.push_back(text.Str());
    if (text == "bye") {
      // Runs the node's destructor while its own receive handling is still on the stack, so that
      // code must not touch the node once the callback returns. A CountingNode would not do here,
      // because its OnReceive goes on to update its own members.
      o->node.reset();
    }
  };
  AcceptFunction onAccept = [&](CNetTextListener* l) {
    // The node is stored in `owner` before any text can arrive, so the callback finds it there to
    // destroy.
    owner.node = std::make_unique<CNetTextNode>(dropOnBye, &owner);
    return owner.node->Create(l);
  };
  const int port = ListenOn(listener, onAccept);
  ASSERT_NE(port, 0);
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(port));
  // 3, 4 and 6 bytes with their zeros make 13. They are sent together so that "after" is normally
  // already queued when "bye" destroys the node.
  ASSERT_TRUE(raw.Send(std::string_view("hi\0bye\0after\0", 13)));
  ASSERT_TRUE(PumpUntil([&] { return owner.texts.size() >= 2; }));
  // Destroying the node closes its socket. With "after" unread the peer may see a reset instead of
  // an orderly end, and SeesEnd accepts both.
  EXPECT_TRUE(raw.SeesEnd());
  EXPECT_EQ(owner.texts, (std::vector<std::string>{"hi", "bye"}));
  EXPECT_EQ(owner.node, nullptr);
}

}  // namespace
}  // namespace wirekit::test
