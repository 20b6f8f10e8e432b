// The usual pairing: a property message encoded, sent as one text message,
// and decoded inside the receiving node's callback.
#include <string>

#include <gtest/gtest.h>

#include "NetTextHarness.h"
#include "wirekit/parse/Parse.h"

namespace wirekit::test {
namespace {

// Filled by the callback and read by the test once pumping ends. Each message overwrites the
// fields, so they show the last one, while messages counts them all.
struct Decoded {
  int messages = 0;
  CString op;
  CString user;
  long age = 0;
  CString city;
  bool complete = false;
};

void DecodeLogin(CString strText, void* pUserData) {
  auto* out = static_cast<Decoded*>(pUserData);
  ++out->messages;
  CParse message;
  message.Decode(strText);
  CParse where;
  out->op = message.GetOperator();
  // The reads short-circuit, so complete is true only when all four returned 1; after a failed
  // read the later fields keep what they held.
  out->complete = message.GetProperty("user", out->user) == 1 && message.GetProperty("age", out->age) == 1 &&
                  message.GetProperty("where", where) == 1 && where.GetProperty("city", out->city) == 1;
}

TEST(NetTextParse, EncodedMessageDecodesInTheTextCallback) {
  CNetTextListener listener;
  // Declared before the node that is given its address, so it is destroyed after that node and
  // outlives its callbacks.
  Decoded decoded;
  std::unique_ptr<CNetTextNode> accepted;
  AcceptFunction onAccept = [&](CNetTextListener* l) {
    accepted = std::make_unique<CNetTextNode>(&DecodeLogin, &decoded);
    return accepted->Create(l);
  };
  const int port = ListenOn(listener, onAccept);
  ASSERT_NE(port, 0);

  CParse where;
  where.SetOperator("place");
  // The space, quotes and angle brackets are all delimiters of the line format, so this value
  // survives only if escaping holds up inside a nested message.
  ASSERT_EQ(where.SetProperty("city", CString("Port <\"Louis\">")), 1);
  CParse login;
  login.SetOperator("login");
  ASSERT_EQ(login.SetProperty("user", CString("kim lee`\n")), 1);
  ASSERT_EQ(login.SetProperty("age", 30L), 1);
  ASSERT_EQ(login.SetProperty("where", &where), 1);
  const CString line = login.Encode();
  ASSERT_LT(line.GetLength(), CNetTextNode::kWindow);

  CNetTextNode client;
  ASSERT_EQ(client.Create("127.0.0.1", port), 1);
  ASSERT_EQ(client.SendText(line), 1);
  // The same line again shows that two texts sent back to back arrive as two callbacks, neither
  // merged nor split.
  ASSERT_EQ(client.SendText(line), 1);
  ASSERT_TRUE(PumpUntil([&] { return decoded.messages >= 2; }));
  EXPECT_EQ(decoded.messages, 2);
  EXPECT_TRUE(decoded.complete);
  EXPECT_EQ(decoded.op, "login");
  EXPECT_EQ(decoded.user, "kim lee`\n");
  EXPECT_EQ(decoded.age, 30);
  EXPECT_EQ(decoded.city, "Port <\"Louis\">");
}

}  // namespace
}  // namespace wirekit::test
