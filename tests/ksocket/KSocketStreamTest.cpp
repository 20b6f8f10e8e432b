/*
 * Runs blocking streams over real loopback connections and checks what callers depend on: blocks
 * that arrive whole and in order, a result of 1 or 0, and a socket and watcher thread that are
 * gone after a failure or a Destroy. Tests that need both ends take them from StreamPair; those
 * that look at the watcher use a derived stream that exposes its thread or replaces its step.
 * Where a block can outgrow the socket buffers, one end runs on a second thread, which is joined
 * before its results are checked. The fixture compares the number of open sockets before and after
 * each test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "KSocketTestUtil.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/kernel/Thread.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"

namespace wirekit::test {
namespace {

using namespace std::chrono_literals;

class KSocketStream : public SocketLeakCheck {};

// Exposes what the stream keeps protected.
class Stream : public CKSocketStream {
 public:
  // A derived class ends the watcher before its own part goes.
  ~Stream() override { Destroy(); }
  HANDLE Thread() const { return m_hThread; }
  DWORD ThreadId() const { return m_dwThreadID; }
};

TEST_F(KSocketStream, BlocksArriveWholeAndInOrder) {
  // The sizes sit around multiples of 4096: one below, exact, one above and three times. The last
  // is 64 * 4096 + 3 = 262147, which leaves a rest of 3 bytes.
  const DWORD sizes[] = {1, 100, 4095, 4096, 4097, 10000, 3 * 4096, 256 * 1024 + 3};
  for (DWORD size : sizes) {
    SCOPED_TRACE(size);
    StreamPair pair;
    ASSERT_TRUE(pair.Connect(size));
    constexpr int kBlocks = 3;
    // Blocks larger than the socket buffers need a reader while they are sent.
    std::atomic<int> sent{0};
    std::thread sender([&] {
      for (int i = 0; i < kBlocks; ++i) {
        // The temporary pattern lives until the end of this statement, so its bytes stay valid for
        // the whole send. Each success adds 1, and the sum equals kBlocks only if no send failed.
        // The seed i makes the blocks differ, so a swapped order shows.
        sent += pair.client.SendData(Pattern(size, static_cast<unsigned>(i)).data());
      }
    });
    for (int i = 0; i < kBlocks; ++i) {
      std::vector<char> block(size);
      ASSERT_EQ(pair.server.ReceiveData(block.data()), 1);
      EXPECT_EQ(block, Pattern(size, static_cast<unsigned>(i))) << "block " << i;
    }
    sender.join();
    EXPECT_EQ(sent, kBlocks);

    // And the other way.
    const std::vector<char> reply = Pattern(size, 99);
    ASSERT_EQ(pair.server.SendData(reply.data()), 1);
    std::vector<char> block(size);
    ASSERT_EQ(pair.client.ReceiveData(block.data()), 1);
    EXPECT_EQ(block, reply);
  }
}

// Zero is an accepted block size: both transfers report success at once and leave the buffer
// alone.
TEST_F(KSocketStream, ZeroBlockSizeMovesNothing) {
  StreamPair pair;
  ASSERT_TRUE(pair.Connect(0));
  char byte = 'x';
  // Nothing is ever sent, so a receive that waited for data would hang here.
  EXPECT_EQ(pair.client.SendData(&byte), 1);
  EXPECT_EQ(pair.server.ReceiveData(&byte), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(KSocketStream, WithoutSocketEverythingFails) {
  CKSocketStream stream;
  EXPECT_EQ(stream.GetSocket(), INVALID_SOCKET);
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(stream.SendData(buffer), 0);
  EXPECT_EQ(stream.ReceiveData(buffer), 0);
  // The address and port start with marker values to show that a failed call writes to neither.
  CString address("unchanged");
  unsigned int port = 4711;
  EXPECT_EQ(stream.GetPeerName(address, &port), 0);
  EXPECT_STREQ(address, "unchanged");
  EXPECT_EQ(port, 4711u);
}

TEST_F(KSocketStream, GetPeerNameWithAndWithoutPort) {
  StreamPair pair;
  ASSERT_TRUE(pair.Connect(8));
  const unsigned int clientPort = static_cast<unsigned>(LocalPort(pair.client.GetSocket()));

  struct Case {
    const char* name;
    CKSocketStream* stream;
    bool wantPort;
    unsigned int port;
  };
  // The last field is the value expected in the port variable afterwards. In the address-only
  // cases a null pointer is passed, so the variable keeps its starting 4711.
  const Case cases[] = {
      {"ClientSeesListenerPort", &pair.client, true, static_cast<unsigned>(pair.port)},
      {"ServerSeesClientPort", &pair.server, true, clientPort},
      {"ClientAddressOnly", &pair.client, false, 4711},
      {"ServerAddressOnly", &pair.server, false, 4711},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CString address;
    unsigned int port = 4711;
    ASSERT_EQ(c.stream->GetPeerName(address, c.wantPort ? &port : nullptr), 1);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(port, c.port);
  }
}

TEST_F(KSocketStream, ConnectsToDottedAddressAndHostName) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    CKSocketListener listener;
    ASSERT_EQ(listener.Create(0, nullptr), 1);
    Stream client;
    ASSERT_EQ(client.Create(host, LocalPort(listener.GetSocket()), 4), 1);
    EXPECT_NE(client.Thread(), nullptr);
    CKSocketStream server;
    ASSERT_EQ(server.Create(&listener, 4), 1);
    ASSERT_EQ(client.SendData("ping"), 1);
    char block[4];
    ASSERT_EQ(server.ReceiveData(block), 1);
    EXPECT_EQ(std::string(block, 4), "ping");
  }
}

TEST_F(KSocketStream, UnresolvableHostMakesNothing) {
  Stream stream;
  // Clears the last error so that the WSAEINVAL below can only come from this Create. Names under
  // .invalid are reserved and never resolve.
  WSASetLastError(0);
  EXPECT_EQ(stream.Create("no-such-host.invalid", 80, 16), 0);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(stream.GetSocket(), INVALID_SOCKET);
  EXPECT_EQ(stream.Thread(), nullptr);
}

TEST_F(KSocketStream, RefusedConnectionFailsWithItsError) {
  // Bound but not listening: the connection is refused.
  Socket bound(BoundSocket(false));
  Stream stream;
  // The bound socket stays open during the call, so no other program can take the port and answer
  // on it.
  EXPECT_EQ(stream.Create("127.0.0.1", LocalPort(bound.Get()), 16), 0);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(stream.GetSocket(), INVALID_SOCKET);
  EXPECT_EQ(stream.Thread(), nullptr);
}

// An idle listener has no socket to accept from, and a null listener must be refused too. Both
// give 0 and leave the stream without a socket.
TEST_F(KSocketStream, AcceptWithoutListeningSocketFails) {
  CKSocketListener idle;
  Stream stream;
  EXPECT_EQ(stream.Create(&idle, 16), 0);
  EXPECT_EQ(stream.GetSocket(), INVALID_SOCKET);
  EXPECT_EQ(stream.Thread(), nullptr);
  EXPECT_EQ(stream.Create(nullptr, 16), 0);
  EXPECT_EQ(stream.GetSocket(), INVALID_SOCKET);
}

// The second Destroy finds nothing left to close and must change nothing. The server sees the
// close as the end of the stream, so it cannot fill its block and returns 0.
TEST_F(KSocketStream, DestroyTwiceAndPeerSeesTheEnd) {
  StreamPair pair;
  ASSERT_TRUE(pair.Connect(4));
  for (int i = 0; i < 2; ++i) {
    pair.client.Destroy();
    EXPECT_EQ(pair.client.GetSocket(), INVALID_SOCKET);
  }
  char block[4];
  EXPECT_EQ(pair.server.ReceiveData(block), 0);
}

// Abortive close: the peer's next call fails with a reset.
void ResetOnClose(SOCKET s) {
  // Linger switched on with a time of zero makes the close send a reset instead of the normal end.
  // Nothing happens until the socket is closed, so the caller has to destroy the stream
  // afterwards.
  const linger abortive{1, 0};
  ASSERT_EQ(::setsockopt(detail::NativeDescriptor(s), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
}

TEST_F(KSocketStream, PeerClosingMidBlockFailsReceive) {
  constexpr DWORD kBlock = 10000;
  struct Case {
    const char* name;
    std::size_t sentBeforeClose;
    bool reset;
  };
  const Case cases[] = {
      {"CloseBeforeAnyByte", 0, false},
      {"CloseAfterPartOfBlock", 6000, false},
      {"ResetAfterPartOfBlock", 6000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair;
    ASSERT_TRUE(pair.Connect(kBlock));
    const std::vector<char> data = Pattern(kBlock);
    std::vector<char> block(kBlock, 0);
    // Sent with the raw helper because SendData moves whole blocks, while this case needs 6000 of
    // 10000 bytes and then nothing more.
    ASSERT_TRUE(SendAll(pair.server.GetSocket(), data, c.sentBeforeClose));
    if (c.reset) {
      // Let the bytes arrive first: a reset drops what is still unread.
      std::vector<char> head(c.sentBeforeClose);
      // MSG_PEEK leaves the bytes in the queue, so the wait does not use up what ReceiveData is to
      // read. A peek that finds fewer than 6000 bytes makes the wait try again.
      ASSERT_TRUE(WaitUntil([&] {
        return wirekit::recv(pair.client.GetSocket(), head.data(), static_cast<int>(head.size()), MSG_PEEK) ==
               static_cast<int>(head.size());
      }));
      ResetOnClose(pair.server.GetSocket());
    }
    pair.server.Destroy();
    EXPECT_EQ(pair.client.ReceiveData(block.data()), 0);
    // After a reset, unread bytes may be lost, so the buffer is compared only after a normal
    // close. With 0 bytes sent the compared range is empty and the check holds trivially.
    if (!c.reset) {
      // What came is in the buffer.
      EXPECT_TRUE(
          std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.sentBeforeClose), block.begin()));
    }
  }
}

TEST_F(KSocketStream, SendToClosedPeerFailsWithoutSigpipe) {
  // SIGPIPE keeps its default action: raising it would end the test program.
  struct sigaction oldAction {};
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &oldAction), 0);

  StreamPair pair;
  ASSERT_TRUE(pair.Connect(4096));
  pair.server.Destroy();
  const std::vector<char> data = Pattern(4096);
  // The first sends may still be taken by the kernel; the reset the peer
  // answers with makes a later one fail.
  int result = 1;
  // The loop ends at the first failed send; the limit of 1000 keeps the test finite if no send
  // ever fails.
  for (int i = 0; i < 1000 && result == 1; ++i) {
    result = pair.client.SendData(data.data());
  }
  EXPECT_EQ(result, 0);
  ::sigaction(SIGPIPE, &oldAction, nullptr);
}

// True once the thread is asleep in the kernel (blocked in a call).
bool ThreadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The stat line reads like "812 (name) S 1 ...", with the state two characters after the closing
  // parenthesis. The name may itself contain parentheses, hence the search from the end. If the
  // thread is gone the text is empty, and the result is false.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST_F(KSocketStream, CallBlockedInAnotherThreadEndsWhenStreamIsDestroyed) {
  for (const bool receiving : {true, false}) {
    SCOPED_TRACE(receiving ? "ReceiveData" : "SendData");
    constexpr DWORD kBlock = 32 * 1024 * 1024;  // more than the socket buffers hold
    StreamPair pair;
    ASSERT_TRUE(pair.Connect(kBlock));
    std::vector<char> buffer(kBlock, 'x');
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::thread blocked([&] {
      // The kernel's thread id is needed for the path under /proc; std::thread does not offer it.
      // It is stored before the blocking call, so a nonzero value means the thread has started.
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      result = receiving ? pair.client.ReceiveData(buffer.data()) : pair.client.SendData(buffer.data());
    });
    ASSERT_TRUE(WaitUntil([&] { return tid != 0 && ThreadSleeps(tid); }));
    // The peer neither reads nor sends, so only this Destroy can end the blocked call. If it did
    // not wake the thread, the join would hang. The block is incomplete, so the result must be 0.
    pair.client.Destroy();
    blocked.join();
    EXPECT_EQ(result, 0);
  }
}

TEST_F(KSocketStream, BlockLargerThanSocketBuffersGoesOutInPieces) {
  constexpr DWORD kBlock = 10000;
  StreamPair pair;
  ASSERT_TRUE(pair.Connect(kBlock));
  // Small buffers on both ends: every piece has to wait for room part-way,
  // while the reader takes small bites.
  const int small = 2048;
  ASSERT_EQ(
      ::setsockopt(detail::NativeDescriptor(pair.client.GetSocket()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(
      ::setsockopt(detail::NativeDescriptor(pair.server.GetSocket()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  const std::vector<char> data = Pattern(kBlock);
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = pair.client.SendData(data.data()); });
  std::vector<char> received;
  char bite[512];
  while (received.size() < kBlock) {
    // Reads with the platform's recv, so the check of SendData does not lean on ReceiveData. At
    // 512 bytes a bite, 10000 bytes take at least 20 rounds; a return of 0 would mean the stream
    // ended early.
    const int got = wirekit::recv(pair.server.GetSocket(), bite, sizeof bite, 0);
    ASSERT_GT(got, 0);
    received.insert(received.end(), bite, bite + got);
  }
  sender.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(received, data);
}

// A stream whose watcher tells when data waits, then ends.
class NotifyingStream : public Stream {
 public:
  // The watcher uses the event and the counter declared here, so it must have ended before they
  // are destroyed. The base destructor's Destroy would come too late for that.
  ~NotifyingStream() override { Destroy(); }
  Event dataWaiting;
  // Holds -1 until the watcher step has finished its check, then 1 if data waits or 0 if the close
  // ended the wait.
  std::atomic<int> checked{-1};

 protected:
  // Replaces the base step: _CheckReceive blocks until data arrives or the socket is closed, and
  // only the first case sets the event.
  int ThreadRun() override {
    checked = _CheckReceive();
    if (checked == 1) {
      dataWaiting.Set();
    }
    return 0;
  }
};

TEST_F(KSocketStream, DerivedWatcherSeesDataAndEndsOnDestroy) {
  CKSocketListener listener;
  ASSERT_EQ(listener.Create(0, nullptr), 1);
  const int port = LocalPort(listener.GetSocket());

  NotifyingStream notified;
  ASSERT_EQ(notified.Create("127.0.0.1", port, 4), 1);
  CKSocketStream server;
  ASSERT_EQ(server.Create(&listener, 4), 1);
  ASSERT_EQ(server.SendData("data"), 1);
  ASSERT_TRUE(notified.dataWaiting.Wait());
  char block[4];
  // The watcher only noticed the data and did not take it, so the whole block is still there to
  // receive.
  ASSERT_EQ(notified.ReceiveData(block), 1);
  EXPECT_EQ(std::string(block, 4), "data");

  // Nothing arrives for this one: its watcher waits until the close ends it.
  NotifyingStream idle;
  ASSERT_EQ(idle.Create("127.0.0.1", port, 4), 1);
  CKSocketStream idlePeer;
  ASSERT_EQ(idlePeer.Create(&listener, 4), 1);
  // A wait of zero length only polls: a timeout means that the thread is still running.
  EXPECT_EQ(WaitForSingleObject(idle.Thread(), 0), WAIT_TIMEOUT);
  idle.Destroy();
  // Destroy waits for the watcher to end, so its result can be read right away.
  EXPECT_EQ(idle.checked, 0);
  EXPECT_EQ(idle.Thread(), nullptr);
}

TEST_F(KSocketStream, WatcherDropsPostedMessagesAndEndsOnDestroy) {
  StreamPair pair;
  ASSERT_TRUE(pair.Connect(4));
  Stream stream;
  // The pair's own connection was already accepted, so the next accept on its listener takes this
  // one.
  ASSERT_EQ(stream.Create("127.0.0.1", pair.port, 4), 1);
  CKSocketStream peer;
  ASSERT_EQ(peer.Create(&pair.listener, 4), 1);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(PostThreadMessage(stream.ThreadId(), WM_USER + 1, 0, 0));
  }
  // The watcher keeps running past messages it does not know.
  ASSERT_EQ(peer.SendData("abcd"), 1);
  char block[4];
  ASSERT_EQ(stream.ReceiveData(block), 1);
  // The handle is not signalled, so the thread has outlived the 100 messages and the transfer.
  EXPECT_EQ(WaitForSingleObject(stream.Thread(), 0), WAIT_TIMEOUT);
  stream.Destroy();
  EXPECT_EQ(stream.Thread(), nullptr);
}

}  // namespace
}  // namespace wirekit::test
