// Every connect that the library makes has a deadline: a host that never
// answers the handshake (here a listener whose accept queue is full, so
// that the system drops the handshake and the connecting side retries for
// about two minutes) makes the connect fail with WSAETIMEDOUT once the
// object's connect time-out has passed, or the library's default of 30 s
// when none was set. Each row is one of the five connects, used as an
// application uses it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faults/RawPeer.h"
#include "support/Support.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/nettext/NetTextNode.h"
#include "wirekit/platform/kernel/Sync.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRecordSize = 16;
constexpr char kHost[] = "127.0.0.1";

// What one connect came to, and how long it took.
struct Attempt {
  bool connected = false;
  int error = 0;
  milliseconds took{0};
};

// An event stream that records its first delivery.
class EventProbe final : public CNetStream2 {
 public:
  ~EventProbe() override { Destroy(); }
  void OnReceive(BYTE*, int nLength) override {
    if (nLength > 0) {
      m_delivered.SetEvent();
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}
  CEvent m_delivered;
};

// Connects to 127.0.0.1:port with the connect time-out `limit` (none set
// when empty) and waits for the outcome.
using Connect = std::function<Attempt(int port, std::optional<DWORD> limit)>;

struct ConnectCase {
  const char* name;
  Connect connect;
};

// gtest prints the row by its name.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

template <class Object>
void Limit(Object& object, std::optional<DWORD> limit) {
  if (limit) {
    object.SetConnectTimeout(*limit);
  }
}

// Times `run`, which returns whether it connected; the error is the
// calling thread's last socket error unless `error` says otherwise.
Attempt Timed(const std::function<bool()>& run, const std::function<int()>& error = &WSAGetLastError) {
  const Clock::time_point start = Clock::now();
  Attempt attempt;
  attempt.connected = run();
  attempt.error = attempt.connected ? 0 : error();
  attempt.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return attempt;
}

std::vector<ConnectCase> Cases() {
  return {
      {"CSocketConnect",
       [](int port, std::optional<DWORD> limit) {
         CSocket socket;
         Limit(socket, limit);
         return Timed([&] { return socket.Create() && socket.Connect(kHost, static_cast<UINT>(port)); });
       }},
      {"TextNode",
       [](int port, std::optional<DWORD> limit) {
         CNetTextNode node;
         Limit(node, limit);
         return Timed([&] { return node.Create(kHost, port) == 1; });
       }},
      {"BlockingStream",
       [](int port, std::optional<DWORD> limit) {
         CKSocketStream stream;
         Limit(stream, limit);
         return Timed([&] { return stream.Create(kHost, port, kRecordSize) == 1; });
       }},
      {"RecordStreamClient",
       [](int port, std::optional<DWORD> limit) {
         CNetStream stream;
         Limit(stream, limit);
         // The client's result says nothing of the connect; its state does.
         return Timed(
             [&] {
               if (stream.CreateClient(kHost, port, kRecordSize, 1) != 1) {
                 return false;
               }
               WaitUntil(
                   [&] {
                     const NetStreamState state = stream.GetState();
                     return state != NetStreamState::kStarting && state != NetStreamState::kConnecting;
                   },
                   milliseconds(60000));
               return stream.GetState() == NetStreamState::kConnected;
             },
             [&] { return stream.GetStartError(); });
       }},
      {"EventStreamClient",
       [](int port, std::optional<DWORD> limit) {
         EventProbe stream;
         Limit(stream, limit);
         // An unlimited wait: Create returns when the attempt itself ends.
         return Timed([&] { return stream.Create(kHost, port, INFINITE, kRecordSize) == 1; });
       }},
  };
}

class ConnectDeadline : public ::testing::TestWithParam<ConnectCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(m_backlog.Fill()) << "could not fill a listener's backlog"; }
  FullBacklog m_backlog;
};

TEST_P(ConnectDeadline, ConnectThatIsNeverAnsweredFailsAtItsTimeOut) {
  constexpr DWORD kLimitMs = 300;
  const Attempt attempt = GetParam().connect(m_backlog.Port(), kLimitMs);
  EXPECT_FALSE(attempt.connected);
  EXPECT_EQ(WSAETIMEDOUT, attempt.error);
  EXPECT_GE(attempt.took, milliseconds(kLimitMs - 20)) << "gave up before its time-out";
  EXPECT_LT(attempt.took, milliseconds(kLimitMs) + kPatience) << "went on long after its time-out";
}

TEST_P(ConnectDeadline, ConnectWithoutATimeOutOfItsOwnEndsAfterTheLibraryDefault) {
  const Attempt attempt = GetParam().connect(m_backlog.Port(), std::nullopt);
  EXPECT_FALSE(attempt.connected);
  EXPECT_EQ(WSAETIMEDOUT, attempt.error);
  EXPECT_GE(attempt.took, milliseconds(kDefaultConnectTimeout - 50));
  EXPECT_LT(attempt.took, milliseconds(kDefaultConnectTimeout) + kPatience);
}

INSTANTIATE_TEST_SUITE_P(EveryConnect, ConnectDeadline, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

// An event stream whose caller stops waiting early keeps its attempt going
// (up to the default deadline), so that a connection made late still
// serves: here the listener makes room after the wait has ended, and the
// retried handshake gets through.
TEST(ConnectDeadline, EventStreamAttemptOutlivesTheWaitOfItsCreate) {
  FullBacklog backlog;
  ASSERT_TRUE(backlog.Fill()) << "could not fill a listener's backlog";
  EventProbe stream;
  const Attempt attempt =
      Timed([&] { return stream.Create(kHost, backlog.Port(), 300, kRecordSize) == 1; });
  ASSERT_FALSE(attempt.connected);
  EXPECT_EQ(WSAETIMEDOUT, attempt.error) << "a wait that ran out reports a time-out";
  // Every connection that comes through now (the filler's and the
  // stream's) is sent one record; the stream's is delivered.
  std::vector<RawPeer> accepted;
  const Clock::time_point end = Clock::now() + kPatience;
  bool delivered = false;
  while (!delivered && Clock::now() < end) {
    RawPeer peer = backlog.AcceptOne(milliseconds(100));
    if (peer.Valid()) {
      ASSERT_TRUE(peer.SendAll(std::string(kRecordSize, 'r')));
      accepted.push_back(std::move(peer));
    }
    delivered = stream.m_delivered.Lock(0) != 0;
  }
  EXPECT_TRUE(delivered) << "the late connection did not serve";
}

}  // namespace
}  // namespace wirekit::test
