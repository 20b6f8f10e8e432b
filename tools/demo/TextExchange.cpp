// Step 1: a property message request and its reply through a text
// listener and two text nodes, all on the demo thread: CParse::Encode,
// CNetTextNode::SendText, the node's text callback, CParse::Decode and
// GetProperty, then the same way back.
#include <chrono>
#include <memory>
#include <string>

#include "demo/Demo.h"
#include "demo/Loopback.h"
#include "demo/MessagePump.h"
#include "demo/StepLog.h"
#include "wirekit/nettext/NetTextListener.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/parse/Parse.h"

namespace wirekit::tool::demo {

namespace {

using Clock = std::chrono::steady_clock;

// The order the client sends; the note needs every escape of the line.
constexpr char kCustomer[] = "Ada Lovelace";
constexpr char kNote[] = "leave at <door 2>, \"fragile\"\ttab";
constexpr long kQuantity = 3;
constexpr long kUnitPrice = 1250;  // cents
constexpr char kCity[] = "London";
constexpr long kOrderId = 1001;

// A node that wakes the demo's pump when its connection ends.
class ServerNode : public CNetTextNode {
 public:
  ServerNode(ReceiveCallback pfnReceive, void* pUserData) : CNetTextNode(pfnReceive, pUserData) {}
  void OnReceive(int nErrorCode) override {
    CNetTextNode::OnReceive(nErrorCode);
    WakePump();
  }
  void OnClose(int nErrorCode) override {
    CNetTextNode::OnClose(nErrorCode);
    // Without this wake, PumpUntil would stay in GetMessage and not notice that the socket has
    // closed.
    WakePump();
  }
};

// What each side saw; the callbacks fill it in.
struct Exchange {
  // Set by OnAccept and owned here, so the node lives until the exchange ends or another accept
  // replaces it.
  std::unique_ptr<ServerNode> server;
  std::string serverPeer;
  int accepted = 0;

  int requests = 0;
  CString op, customer, note, city;
  long quantity = 0, unitPrice = 0;
  bool requestComplete = false;
  bool replySent = false;
  int replyBytes = 0;

  int replies = 0;
  CString replyOp, replyNote;
  long orderId = 0, total = 0;
  Clock::time_point replyAt;
};

std::string PeerOf(CAsyncSocket& socket) {
  CString address;
  UINT port = 0;
  // The result is used for the log only, so a failed lookup yields "?" rather than an error.
  return socket.GetPeerName(address, port) ? address.Str() + ":" + std::to_string(port) : "?";
}

// The server's side: read the order, answer with a confirmation.
void OnRequest(CString strText, void* pUserData) {
  Exchange& x = *static_cast<Exchange*>(pUserData);
  ++x.requests;
  CParse request;
  request.Decode(strText);
  x.op = request.GetOperator();
  CParse shipTo;
  // The chain stops at the first property that cannot be read; the fields after it keep their
  // initial values and requestComplete is false. The city sits one level down, so ship_to is first
  // read into a parser of its own.
  x.requestComplete = request.GetProperty("customer", x.customer) && request.GetProperty("note", x.note) &&
                      request.GetProperty("qty", x.quantity) && request.GetProperty("unit_price", x.unitPrice) &&
                      request.GetProperty("ship_to", shipTo) && shipTo.GetProperty("city", x.city);

  CParse reply;
  reply.SetOperator("confirm");
  reply.SetProperty("order_id", kOrderId);
  // Computed from the decoded values, 3 * 1250 = 3750, so a wrongly read number also shows in the
  // client's check of the total.
  reply.SetProperty("total", x.quantity * x.unitPrice);
  // Sent back as decoded, so the note passes through the escapes once in each direction.
  reply.SetProperty("note", x.note);
  const CString line = reply.Encode();
  x.replyBytes = line.GetLength() + 1;
  // x.server is set by now: the client sends its request only after the pump has seen the accept.
  x.replySent = x.server->SendText(line) == 1;
  WakePump();
}

int OnAccept(CNetTextListener* pListener, void* pUserData) {
  Exchange& x = *static_cast<Exchange*>(pUserData);
  auto node = std::make_unique<ServerNode>(&OnRequest, &x);
  // On failure the unique_ptr destroys the node, and neither the count nor x.server changes.
  if (!node->Create(pListener)) {
    return 0;
  }
  ++x.accepted;
  x.serverPeer = PeerOf(*node);
  x.server = std::move(node);
  WakePump();
  return 1;
}

// The client's side: read the confirmation.
void OnReply(CString strText, void* pUserData) {
  Exchange& x = *static_cast<Exchange*>(pUserData);
  // Taken before decoding, so that the round trip leaves out the client's own parsing.
  x.replyAt = Clock::now();
  ++x.replies;
  CParse reply;
  reply.Decode(strText);
  x.replyOp = reply.GetOperator();
  // The results are not looked at: a property that is missing leaves 0 or an empty note, which the
  // final comparison in RunTextExchange refuses.
  reply.GetProperty("order_id", x.orderId);
  reply.GetProperty("total", x.total);
  reply.GetProperty("note", x.replyNote);
  WakePump();
}

CString BuildOrder() {
  CParse shipTo;
  shipTo.SetOperator("address");
  shipTo.SetProperty("city", kCity);
  shipTo.SetProperty("zip", "N1 9GU");
  CParse order;
  order.SetOperator("order");
  order.SetProperty("customer", kCustomer);
  order.SetProperty("note", kNote);
  order.SetProperty("qty", kQuantity);
  order.SetProperty("unit_price", kUnitPrice);
  // Passed by address; shipTo lives until Encode has returned.
  order.SetProperty("ship_to", &shipTo);
  return order.Encode();
}

}  // namespace

void RunTextExchange(StepLog& log, const DemoOptions& options) {
  // Each PumpUntil below gets this half for itself. Halving in milliseconds keeps the fraction: 5
  // s gives 2500 ms. The LL makes the product 64-bit.
  const std::chrono::milliseconds limit(options.limitSeconds * 1000LL / 2);
  // Declared before the listener and the client, which are given its address as user data, so that
  // it is destroyed after both.
  Exchange x;
  CNetTextListener listener;
  CString address;
  UINT port = 0;
  // Port 0 asks the system for a free port; GetSockName reads back the one it chose, which the
  // client needs to connect.
  const bool listening = listener.Create(0, &OnAccept, &x) == 1 && listener.GetSockName(address, port) && port != 0;
  if (!log.Check(listening, "text listener listens on a port the system picked",
                 "error " + std::to_string(WSAGetLastError()))) {
    return;
  }
  log.Say("listener on port " + std::to_string(port));

  CNetTextNode client(&OnReply, &x);
  if (!log.Check(client.Create(kLoopback, static_cast<int>(port)) == 1, "client node connects to the listener",
                 "error " + std::to_string(WSAGetLastError()))) {
    return;
  }
  const bool accepted = PumpUntil([&] { return x.accepted > 0; }, limit);
  if (!log.Check(accepted && x.accepted == 1, "listener's callback accepts one server node",
                 std::to_string(x.accepted) + " accepted")) {
    return;
  }
  log.Say("server node accepted " + x.serverPeer);

  const CString order = BuildOrder();
  log.Say("request: " + Printable(order.Str()));
  // Taken before SendText, so the round trip includes the sending.
  const Clock::time_point sent = Clock::now();
  if (!log.Check(client.SendText(order) == 1, "client sends the request (Encode, SendText)")) {
    return;
  }
  // One wait covers both directions, since OnRequest and OnReply both run on this thread while it
  // pumps.
  const bool answered = PumpUntil([&] { return x.replies > 0; }, limit);
  // Without a reply, replyAt is still the clock's epoch and this difference means nothing; it is
  // used only after the reply check below has passed.
  const std::chrono::nanoseconds roundTrip = x.replyAt - sent;

  // The checks of the server's side do not return on failure, so the log shows how far the request
  // came even when no reply arrived.
  log.Check(x.requests == 1, "server's text callback gets one message", std::to_string(x.requests) + " messages");
  log.Check(x.op == "order" && x.requestComplete && x.customer == kCustomer && x.note == kNote &&
                x.quantity == kQuantity && x.unitPrice == kUnitPrice && x.city == kCity,
            "server decodes every property, nested address and escapes included",
            "operator '" + x.op.Str() + "', note '" + Printable(x.note.Str()) + "', city '" + x.city.Str() + "'");
  log.Check(x.replySent, "server sends the reply from inside its callback");
  if (!log.Check(answered && x.replies == 1, "client's text callback gets one reply",
                 std::to_string(x.replies) + " replies")) {
    return;
  }
  log.Say("reply:   " + Printable(x.replyOp.Str()) + " order_id " + std::to_string(x.orderId) + " total " +
          std::to_string(x.total) + ", round trip " + FormatDuration(roundTrip));
  log.Check(x.replyOp == "confirm" && x.orderId == kOrderId && x.total == kQuantity * kUnitPrice &&
                x.replyNote == kNote,
            "client reads the confirmation back: total = qty * unit_price, note unchanged");

  client.Close();
  // x.server is not null here, because the step returns earlier unless a node was accepted.
  // ServerNode::OnClose wakes the pump to look again.
  const bool closed = PumpUntil([&] { return x.server->m_hSocket == INVALID_SOCKET; }, limit);
  log.Check(closed, "client's close closes the server node's socket");

  log.SetTiming(roundTrip, "round trip, " + std::to_string(order.GetLength() + 1) + " B request, " +
                               std::to_string(x.replyBytes) + " B reply");
}

}  // namespace wirekit::tool::demo
