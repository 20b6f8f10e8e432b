// Every service's wire form inside TLS, against peers that nobody here
// wrote: the openssl command's s_server and s_client, and Python's ssl
// module, with the certificates of this run. And the fault rows against
// the same peers: each ends the connection with WSAETLSFAILED and a reason,
// delivers nothing, and leaves no socket behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nettext/NetTextHarness.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "support/TlsFixtures.h"
#include "tools/ToolProcess.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/netstream2/NetStream2.h"
#include "wirekit/platform/socket/detail/SocketTable.h"

namespace wirekit::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Puts one of the library's connection classes on one end of a loopback TLS connection and a child
// process on the other, so the two share nothing but the bytes on the wire. Bulk data is judged by
// one formula, kept here and in the script prelude, so either end can work out from a size and a
// seed what the other must have sent. A Python server picks its own port and reports it before the
// test connects, while a client script is handed the port. A script that finds a mismatch exits
// with a message, which the test sees as a nonzero status.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Must stay equal to pattern() in the prelude. Seed 1 starts 7, 38, 69. The sequence repeats
    // after 251 bytes, which does not line up with power-of-two buffers, so a shifted or repeated
    // chunk shows up in a comparison.
    bytes[i] = static_cast<char>((i * 31 + seed * 7) % 251);
  }
  return bytes;
}

std::string WriteFile(const ScratchDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.Path() + "/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a child process is given the path.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A Python TLS peer: `body` runs with `ctx` (an ssl.SSLContext), `port`
// and `arg` set; a server says "PORT n" on stderr once it listens.
const char* kPythonPrelude = R"(
import socket, ssl, sys
role, cert, key, ca, port, arg = sys.argv[1:7]
port = int(port)
if role == "server":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    print("PORT", listener.getsockname()[1], file=sys.stderr, flush=True)
else:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    if cert:
        ctx.load_cert_chain(cert, key)
def recv_exact(s, n):
    data = b""
    while len(data) < n:
        more = s.recv(n - len(data))
        if not more:
            raise SystemExit("short: %d of %d" % (len(data), n))
        data += more
    return data
def pattern(size, seed):
    return bytes(((i * 31 + seed * 7) % 251) for i in range(size))
)";

class PythonPeer {
 public:
  // The body is glued to the prelude and runs as one script, so it can use ctx, listener and
  // recv_exact directly. With -c, sys.argv[0] is "-c" itself, so the six values after the script
  // land in sys.argv[1:7] and their order must match the prelude's unpacking. The port matters to
  // client bodies; a server binds port 0 and reports what it got.
  bool Start(const std::string& role, const TlsPair& pair, const std::string& body, int port = 0,
             const std::string& arg = "") {
    const TlsFiles& f = TestTlsFiles();
    return m_process.Start({"python3", "-c", std::string(kPythonPrelude) + body, role, pair.chain, pair.key, f.ca,
                            std::to_string(port), arg});
  }
  // The port of a server, or -1.
  int Port() {
    // The second wait is for the end of the line, so that the number is not read while just its
    // first digits have come through the pipe, such as "PORT 43" of "PORT 43210".
    if (!m_process.AwaitError("PORT ", std::chrono::seconds(20)) ||
        !m_process.AwaitError("\n", std::chrono::seconds(5))) {
      return -1;
    }
    return static_cast<int>(m_process.NumberAfter("PORT "));
  }
  // Waits for the end; the exit status.
  int Finish() {
    // A script that raises SystemExit with a text ends with status 1 and prints that text on
    // stderr, which is why callers show Err() when the status is not 0.
    m_process.Wait(std::chrono::seconds(30));
    return m_process.Status();
  }
  const std::string& Err() const { return m_process.Err(); }

 private:
  ToolProcess m_process;
};

// For client scripts that present no certificate: the prelude skips load_cert_chain when the chain
// argument is empty.
const TlsPair kNoPair{};

// --- the text node -----------------------------------------------------------

TEST(TlsInterop, TextNodeToOpensslServer) {
  const TlsFiles& f = TestTlsFiles();
  ScratchDir dir;
  // s_server's input is a pipe this test holds open, so that its end does
  // not end the connection before the reply goes.
  const std::string reply = dir.Path() + "/reply";
  ASSERT_EQ(::mkfifo(reply.c_str(), 0600), 0);
  // On Linux, opening a FIFO for both reading and writing returns at once. Opening it for writing
  // alone would block here, because the server that reads it has not been started yet.
  const int replyFd = ::open(reply.c_str(), O_RDWR);
  ASSERT_GE(replyFd, 0);
  const int port = FreePort();
  ToolProcess server;
  ToolOptions options;
  options.stdinPath = reply;
  // With -naccept 1 the process exits after one connection, which lets the Wait at the end return.
  // Attempts refused before it listens do not use up that one.
  ASSERT_TRUE(server.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            f.server.chain, "-key", f.server.key, "-naccept", "1", "-ign_eof"},
                           options));
  // Its ready line may sit in a pipe's buffer: connects are tried until
  // one is not refused.
  Inbox inbox;
  std::unique_ptr<CNetTextNode> node;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  do {
    // Each attempt gets a fresh node, so the TLS settings have to be applied again before Create.
    node = std::make_unique<CNetTextNode>(&CollectText, &inbox);
    ASSERT_TRUE(node->SetTls(ClientTls()));
    if (node->Create("localhost", port) == 1) {
      break;
    }
    // Refused means the server is not listening yet. Another error fails the test right here with
    // its TLS reason, instead of being retried for 20 seconds.
    ASSERT_EQ(WSAGetLastError(), WSAECONNREFUSED) << node->GetTlsError().GetString();
    std::this_thread::sleep_for(milliseconds(20));
  } while (Clock::now() < deadline);
  ASSERT_EQ(node->SendText("ping"), 1);
  // Five bytes: the four letters and the literal's own zero, which ends a text on the wire.
  ASSERT_EQ(::write(replyFd, "pong", 5), 5);
  ASSERT_TRUE(PumpUntil([&] { return !inbox.texts.empty(); })) << server.Out();
  EXPECT_EQ(inbox.texts[0], "pong");
  // Closing ends the single connection s_server was told to take, so it has to come before the
  // wait for its exit.
  node->Close();
  ::close(replyFd);
  server.Wait(std::chrono::seconds(20));
  // The explicit length keeps the zero in the search string. Without it the string would stop at
  // "ping" and the check would pass even if the terminator had not been sent.
  EXPECT_NE(server.Out().find(std::string("ping\0", 5)), std::string::npos) << server.Out() << server.Err();
}

// Runs s_client so that it is strict about our certificate: a verification error ends the
// handshake, and the name is checked against "localhost" although the connection goes to
// 127.0.0.1. The -quiet option also makes it ignore the end of its input file, so it stays to read
// a reply and the test has to close the connection to make it exit. A null pair means no client
// certificate is offered.
struct SClientRun {
  ToolProcess process;
  bool Start(int port, const std::string& stdinPath, const TlsPair* pair) {
    const TlsFiles& f = TestTlsFiles();
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-CAfile", f.ca, "-verify_return_error", "-verify_hostname", "localhost",
                                     "-quiet"};
    if (pair != nullptr) {
      argv.insert(argv.end(), {"-cert", pair->chain, "-key", pair->key});
    }
    ToolOptions options;
    options.stdinPath = stdinPath;
    return process.Start(argv, options);
  }
};

TEST(TlsInterop, TextListenerToOpensslClient) {
  ScratchDir dir;
  const std::string hello = WriteFile(dir, "hello", std::string("hello\0", 6));
  // The second argument makes the server demand a client certificate; the next test uses the same
  // setting with a client that has none.
  TlsSettings settings = ServerTls(TestTlsFiles().server, true);
  Server server;
  ASSERT_TRUE(server.Listener().SetTls(settings));
  ASSERT_TRUE(server.Start());
  const TlsPair client = TestTlsFiles().client;
  SClientRun run;
  ASSERT_TRUE(run.Start(server.Port(), hello, &client));
  ASSERT_TRUE(server.AwaitPeers(1));
  Peer& peer = server.At(0);
  // Also stops when the node closes, so a failed handshake is reported at once with its reason and
  // not after the full wait.
  ASSERT_TRUE(PumpUntil([&] { return !peer.inbox.texts.empty() || !IsOpen(peer.node); }));
  ASSERT_EQ(peer.inbox.texts.size(), 1u) << peer.node.GetTlsError().GetString();
  EXPECT_EQ(peer.inbox.texts[0], "hello");
  ASSERT_EQ(peer.node.SendText("world"), 1);
  PumpUntil([&] { return false; }, milliseconds(200));  // the reply goes out
  // s_client ignores the end of its input, so this close is what lets it exit.
  peer.node.Close();
  run.process.Wait(std::chrono::seconds(20));
  EXPECT_NE(run.process.Out().find(std::string("world\0", 6)), std::string::npos) << run.process.Err();
}

TEST(TlsInterop, ClientCertificateMissingWhenRequired) {
  ScratchDir dir;
  const std::string hello = WriteFile(dir, "hello", std::string("hello\0", 6));
  Server server;
  ASSERT_TRUE(server.Listener().SetTls(ServerTls(TestTlsFiles().server, true)));
  ASSERT_TRUE(server.Start());
  SClientRun run;
  ASSERT_TRUE(run.Start(server.Port(), hello, nullptr));
  ASSERT_TRUE(server.AwaitPeers(1));
  Peer& peer = server.At(0);
  ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
  // Under TLS 1.3 a client can finish its side and send data before the server has judged its
  // certificate, so "hello" may already be on the wire when the server refuses.
  EXPECT_TRUE(peer.inbox.texts.empty());
  EXPECT_NE(peer.node.GetTlsError().Find("certificate"), -1) << peer.node.GetTlsError().GetString();
  run.process.Wait(std::chrono::seconds(20));
  EXPECT_NE(run.process.Status(), 0);
}

// Our text node as a client against a Python server that presents `pair`.
struct RefusedServerRow {
  const char* name;
  TlsPair pair;
  // Text that must occur somewhere in the node's TLS error.
  const char* word;
};

TEST(TlsInterop, TextNodeRefusesServersItMustNotTrust) {
  const TlsFiles& f = TestTlsFiles();
  const RefusedServerRow rows[] = {{"UntrustedCa", f.untrusted, "certificate"},
                                   {"WrongName", f.wrongName, "certificate"},
                                   {"Expired", f.expired, "expired"}};
  // The text is offered as soon as the server's handshake completes, so a client that wrongly
  // accepted the certificate would have something to deliver. The expected refusal raises inside
  // wrap_socket and is swallowed, which lets the script end normally.
  const char* body = R"(
conn, _ = listener.accept()
try:
    with ctx.wrap_socket(conn, server_side=True) as tls:
        tls.sendall(b"secret\0")
except (ssl.SSLError, OSError):
    pass
)";
  for (const RefusedServerRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before the node exists and compared after the inner block has destroyed it. The
    // script's sockets belong to another process and do not enter the count.
    const std::size_t sockets = detail::OpenSocketCount();
    PythonPeer python;
    ASSERT_TRUE(python.Start("server", row.pair, body));
    const int port = python.Port();
    ASSERT_GT(port, 0) << python.Err();
    {
      Inbox inbox;
      CNetTextNode node(&CollectText, &inbox);
      ASSERT_TRUE(node.SetTls(ClientTls()));
      EXPECT_EQ(node.Create("localhost", port), 0);
      EXPECT_EQ(WSAGetLastError(), WSAETLSFAILED);
      EXPECT_NE(node.GetTlsError().Find(row.word), -1) << node.GetTlsError().GetString();
      // The result is ignored on purpose: when nothing comes, this pumps for the whole 100 ms and
      // gives a late delivery the chance to show.
      PumpUntil([&] { return !inbox.texts.empty(); }, milliseconds(100));
      EXPECT_TRUE(inbox.texts.empty());
      const auto start = Clock::now();
      node.Close();
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    }
    python.Finish();
    EXPECT_EQ(detail::OpenSocketCount(), sockets);
  }
}

// Cutting seven bytes off the last record leaves its header promising more than arrives, so the
// receiver cannot authenticate it and must hand out none of it. The complete record before it
// still counts, so the expected inbox is exactly "whole", and the early close must be reported as
// a truncation.
TEST(TlsInterop, ATruncatedRecordThenCloseDeliversNothing) {
  Server server;
  ASSERT_TRUE(server.Listener().SetTls(ServerTls()));
  ASSERT_TRUE(server.Start());
  // A real TLS client over a raw socket, so that it can cut its last
  // record short: the first part of "secret\0" goes, then the close.
  const char* body = R"(
raw = socket.create_connection(("127.0.0.1", port))
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        raw.sendall(outgoing.read())
        incoming.write(raw.recv(65536))
raw.sendall(outgoing.read())
tls.write(b"whole\0")
raw.sendall(outgoing.read())
tls.write(b"secret\0")
record = outgoing.read()
raw.sendall(record[:-7])
raw.close()
)";
  PythonPeer python;
  ASSERT_TRUE(python.Start("client", kNoPair, body, server.Port()));
  ASSERT_TRUE(server.AwaitPeers(1));
  Peer& peer = server.At(0);
  ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
  EXPECT_EQ(python.Finish(), 0) << python.Err();
  // Checked after the node has closed, when no further text can be on its way.
  ASSERT_EQ(peer.inbox.texts.size(), 1u);
  EXPECT_EQ(peer.inbox.texts[0], "whole");
  EXPECT_NE(peer.node.GetTlsError().Find("truncated"), -1) << peer.node.GetTlsError().GetString();
}

TEST(TlsInterop, APeerThatStopsMidHandshakeIsEndedAndDestroyIsPrompt) {
  TlsSettings settings = ServerTls();
  // In milliseconds, and short so that the stalled handshake runs out well within the wait below.
  settings.dwHandshakeTimeout = 300;
  // Counted before the listener is opened, so the comparison after the block covers the listener
  // as well as the accepted connection.
  const std::size_t sockets = detail::OpenSocketCount();
  {
    Server server;
    ASSERT_TRUE(server.Listener().SetTls(settings));
    ASSERT_TRUE(server.Start());
    // The first half of a real client's hello, then silence.
    const char* body = R"(
raw = socket.create_connection(("127.0.0.1", port))
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()
raw.sendall(hello[: len(hello) // 2])
raw.recv(1)
)";
    PythonPeer python;
    ASSERT_TRUE(python.Start("client", kNoPair, body, server.Port()));
    ASSERT_TRUE(server.AwaitPeers(1));
    Peer& peer = server.At(0);
    ASSERT_TRUE(PumpUntil([&] { return !IsOpen(peer.node); }));
    EXPECT_TRUE(peer.inbox.texts.empty());
    EXPECT_NE(peer.node.GetTlsError().Find("not done"), -1) << peer.node.GetTlsError().GetString();
    // The script sits in recv until the server ends the connection. Its status is not checked,
    // because a reset in place of an orderly close would make that recv raise.
    python.Finish();
    const auto start = Clock::now();
    // The node goes before its listener, and the time limit covers both steps.
    server.Peers().clear();
    server.Listener().Destroy();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_EQ(detail::OpenSocketCount(), sockets);
}

// --- the record stream ------------------------------------------------------

TEST(TlsInterop, RecordReceiverFedByAPythonSenderSpeakingTheTokenProtocol) {
  // The script has this size written out as 1000, so the two must change together. The record
  // count travels in arg instead.
  constexpr int kSize = 1000;
  constexpr int kRecords = 20;
  CNetStream stream;
  ASSERT_TRUE(stream.SetTls(ServerTls()));
  // The port is fixed beforehand because the script is started before the stream listens; it
  // retries refused connects until the listener is there.
  const int port = FreePort();
  const char* body = R"(
import time
count = int(arg)
deadline = time.time() + 20
while True:
    try:
        raw = socket.create_connection(("127.0.0.1", port))
        break
    except ConnectionRefusedError:
        if time.time() > deadline:
            raise
        time.sleep(0.05)
with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
    for i in range(count):
        if recv_exact(tls, 4) != b"\0\0\0\0":
            raise SystemExit("bad token")
        tls.sendall(pattern(1000, i))
    recv_exact(tls, 4)
)";
  PythonPeer python;
  ASSERT_TRUE(python.Start("client", kNoPair, body, port, std::to_string(kRecords)));
  ASSERT_EQ(stream.CreateServer(port, kSize, 20000, 0), 1) << stream.GetTlsError().GetString();
  std::vector<std::string> got;
  std::vector<char> record(kSize);
  // The sender waits for a four-byte zero token before each record and for one more after the
  // last, so 20 records take 21 tokens. Each poll drains whatever is ready, and any result other
  // than a full record ends that round. The outcome of the wait is not checked here, because the
  // size assertion below reports a shortage.
  WaitUntil([&] {
    while (stream.Receive(record.data(), kSize) == kSize) {
      got.emplace_back(record.data(), kSize);
    }
    return got.size() >= kRecords;
  });
  EXPECT_EQ(python.Finish(), 0) << python.Err();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    // The seed is the record's index, so a lost, doubled or swapped record fails the comparison
    // and not just a damaged one.
    EXPECT_EQ(got[i], Pattern(kSize, static_cast<unsigned>(i))) << "record " << i;
  }
}

TEST(TlsInterop, RecordSenderToAPythonReceiver) {
  // Also written out as 3000 in the script below.
  constexpr int kSize = 3000;
  constexpr int kRecords = 10;
  // The roles of the token protocol are turned round: the script grants one token, then reads one
  // whole record before granting the next, so the sender gets leave for one record at a time.
  const char* body = R"(
conn, _ = listener.accept()
with ctx.wrap_socket(conn, server_side=True) as tls:
    for i in range(int(arg)):
        tls.sendall(b"\0\0\0\0")
        if recv_exact(tls, 3000) != pattern(3000, i):
            raise SystemExit("record %d differs" % i)
)";
  PythonPeer python;
  ASSERT_TRUE(python.Start("server", TestTlsFiles().server, body, 0, std::to_string(kRecords)));
  const int port = python.Port();
  ASSERT_GT(port, 0) << python.Err();
  CNetStream stream;
  ASSERT_TRUE(stream.SetTls(ClientTls()));
  ASSERT_EQ(stream.CreateClient("localhost", port, kSize, 1), 1);
  for (int i = 0; i < kRecords; ++i) {
    const std::string record = Pattern(kSize, static_cast<unsigned>(i));
    ASSERT_EQ(stream.Send(record.data(), kSize), 1);
  }
  // The stream is still alive while the script finishes, so records accepted by Send can still go
  // out.
  EXPECT_EQ(python.Finish(), 0) << python.Err() << stream.GetTlsError().GetString();
}

// --- the event stream -------------------------------------------------------

class Collector : public CNetStream2 {
 public:
  // Stops the stream while the mutex and the buffer still exist. Left to the base destructor, a
  // callback could arrive after these members and the overrides were gone.
  ~Collector() override { Destroy(); }
  void OnReceive(BYTE* pData, int nLength) override {
    std::lock_guard lock(m_mutex);
    if (nLength > 0) {
      m_bytes.append(reinterpret_cast<char*>(pData), static_cast<std::size_t>(nLength));
    } else {
      // A length of zero or less carries no data and is taken as the end of the connection.
      m_ended = true;
    }
  }
  void OnCommand(UINT) override {}
  void OnRun() override {}
  // No length is passed: the amount is the record size given to Create, so the buffer must hold
  // that many bytes.
  int SendOne(const void* pData) { return Send(pData); }
  std::string Bytes() {
    std::lock_guard lock(m_mutex);
    return m_bytes;
  }
  bool Ended() {
    std::lock_guard lock(m_mutex);
    return m_ended;
  }

 private:
  std::mutex m_mutex;
  std::string m_bytes;
  bool m_ended = false;
};

TEST(TlsInterop, EventStreamClientWithAPythonServer) {
  // Equal to the 65536 in the script. A TLS record carries at most 16384 bytes of plain data, so
  // each block spans at least four records, and the test compares the joined bytes rather than
  // single callbacks.
  constexpr int kSize = 64 * 1024;
  const char* body = R"(
conn, _ = listener.accept()
with ctx.wrap_socket(conn, server_side=True) as tls:
    for i in range(4):
        tls.sendall(pattern(65536, i))
    echoed = recv_exact(tls, 65536)
    if echoed != pattern(65536, 9):
        raise SystemExit("the record sent differs")
    tls.unwrap()
)";
  PythonPeer python;
  ASSERT_TRUE(python.Start("server", TestTlsFiles().server, body));
  const int port = python.Port();
  ASSERT_GT(port, 0) << python.Err();
  Collector stream;
  ASSERT_TRUE(stream.SetTls(ClientTls()));
  ASSERT_EQ(stream.Create("localhost", port, 10000, kSize), 1) << stream.GetTlsError().GetString();
  // Seed 9 differs from the server's seeds 0 to 3, so data echoed or mixed up between directions
  // would not pass for this record.
  const std::string mine = Pattern(kSize, 9);
  ASSERT_EQ(stream.SendOne(mine.data()), 1);
  // The script's unwrap sends the TLS closing alert after it has checked our record, so by the
  // time the end is seen all four blocks have been sent.
  ASSERT_TRUE(WaitUntil([&] { return stream.Ended(); }));
  EXPECT_EQ(python.Finish(), 0) << python.Err();
  std::string expected;
  for (unsigned i = 0; i < 4; ++i) {
    expected += Pattern(kSize, i);
  }
  EXPECT_EQ(stream.Bytes(), expected);
}

TEST(TlsInterop, EventServerDropsAPlainPeerAndServesTheTlsOneAfterIt) {
  constexpr int kSize = 100;
  Collector stream;
  ASSERT_TRUE(stream.SetTls(ServerTls()));
  // As a server, Create is expected to return 0 here, unlike the 1 of a connected client. The
  // system picks the port, which is read back on the next line.
  ASSERT_EQ(stream.Create(0, 0, kSize), 0);
  const int port = ListeningPort(stream);
  ASSERT_GT(port, 0);
  {
    RawPeer plain;
    ASSERT_TRUE(plain.Connect(port));
    // A full record's worth of plain bytes: were TLS skipped, this would be enough to reach
    // OnReceive.
    ASSERT_TRUE(plain.Send(std::string(kSize, 'p')));
    EXPECT_TRUE(plain.SeesEnd());
  }
  const char* body = R"(
with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost") as tls:
    tls.sendall(pattern(100, 1))
    tls.unwrap()
)";
  PythonPeer python;
  ASSERT_TRUE(python.Start("client", kNoPair, body, port));
  EXPECT_EQ(python.Finish(), 0) << python.Err();
  ASSERT_TRUE(WaitUntil([&] { return stream.Ended(); }));
  // An exact match, so it also shows that none of the plain peer's 'p' bytes were delivered.
  EXPECT_EQ(stream.Bytes(), Pattern(kSize, 1));
  // The reason left by the dropped peer is still readable after a later connection has succeeded.
  EXPECT_NE(stream.GetTlsError().Find("TLS handshake failed"), -1) << stream.GetTlsError().GetString();
}

// --- the blocking stream ----------------------------------------------------

TEST(TlsInterop, BlockingStreamEchoedByAPythonServer) {
  // The 1048576 in the script, which must change with it.
  constexpr DWORD kBlock = 1024 * 1024;
  const char* body = R"(
conn, _ = listener.accept()
with ctx.wrap_socket(conn, server_side=True) as tls:
    for _ in range(2):
        tls.sendall(recv_exact(tls, 1048576))
)";
  PythonPeer python;
  ASSERT_TRUE(python.Start("server", TestTlsFiles().server, body));
  const int port = python.Port();
  ASSERT_GT(port, 0) << python.Err();
  CKSocketStream stream;
  ASSERT_TRUE(stream.SetTls(ClientTls()));
  ASSERT_EQ(stream.Create("localhost", port, kBlock), 1) << stream.GetTlsError().GetString();
  for (unsigned i = 0; i < 2; ++i) {
    const std::string block = Pattern(kBlock, i);
    std::string back(kBlock, '\0');
    // The script reads the whole block before it echoes anything, so sending it all first cannot
    // leave both ends blocked on writing.
    ASSERT_EQ(stream.SendData(block.data()), 1);
    ASSERT_EQ(stream.ReceiveData(back.data()), 1);
    EXPECT_EQ(back, block);
  }
  stream.Destroy();
  EXPECT_EQ(python.Finish(), 0) << python.Err();
}

TEST(TlsInterop, BlockingListenerToOpensslClient) {
  ScratchDir dir;
  const std::string input = WriteFile(dir, "block", Pattern(5000, 3));
  CKSocketListener listener;
  ASSERT_TRUE(listener.SetTls(ServerTls()));
  ASSERT_EQ(listener.Create(0, nullptr), 1);
  SOCKADDR_IN addr{};
  int length = sizeof addr;
  // The listener was created on port 0, so the number the system chose has to be asked for before
  // the client can be started.
  ASSERT_EQ(getsockname(listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&addr), &length), 0);
  SClientRun run;
  // The client is started first because the Create below takes its connection on this same thread.
  // The parentheses round ntohs keep a function-like macro of that name from being expanded.
  ASSERT_TRUE(run.Start((ntohs)(addr.sin_port), input, nullptr));
  CKSocketStream stream;
  // The block size must equal the 5000 bytes in the input file, since a block has no terminator to
  // mark its end.
  ASSERT_EQ(stream.Create(&listener, 5000), 1) << stream.GetTlsError().GetString();
  std::string got(5000, '\0');
  ASSERT_EQ(stream.ReceiveData(got.data()), 1);
  EXPECT_EQ(got, Pattern(5000, 3));
  // Ends the connection, without which s_client would stay after the end of its input and use up
  // the wait below.
  stream.Destroy();
  run.process.Wait(std::chrono::seconds(20));
}

}  // namespace
}  // namespace wirekit::test
