// The `wirekit` command as a user meets it: the README's file-copy example
// run as a script, ready lines and signals of every serving command, the
// stream sender whose receiver leaves, and a table of bad input with the
// exit code and message that each row must give.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "faults/RawPeer.h"
#include "support/Ports.h"
#include "support/Support.h"
#include "tools/ToolProcess.h"
#include "wirekit/platform/socket/TlsSettings.h"

namespace wirekit::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kLimit = seconds(30);

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generate(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(generate());
  }
  return bytes;
}

// The shell lines of the README block that follows `marker`.
std::string ReadmeBlockAfter(const std::string& marker) {
  const std::string readme = ReadFile(SourceDir() + "/README.md");
  const std::size_t at = readme.find(marker);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t open = readme.find("```sh\n", at);
  const std::size_t close = readme.find("\n```", open);
  if (open == std::string::npos || close == std::string::npos) {
    return "";
  }
  return readme.substr(open + 6, close - open - 6 + 1);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs a README script that copies ./original to ./copy over port 7000
// (another free port in its place) in a scratch directory, with the
// command on the PATH, and checks the copy.
void CopyWithReadmeScript(const std::string& block, const std::string& original) {
  const std::string toolDir = ToolPath().substr(0, ToolPath().rfind('/'));
  ScratchDir dir;
  ASSERT_TRUE(WriteFile(dir.File("original"), original));
  ToolOptions options;
  options.workDir = dir.Path();
  options.env = {"PATH=" + toolDir + ":" + std::getenv("PATH")};
  // FreePort's port lies outside the range the system hands out, so no
  // connection of a test running beside this one can take it meanwhile.
  const std::string script = "set -e\n" + Replaced(block, "7000", std::to_string(FreePort()));
  const ToolRun result = RunTool({"/bin/sh", "-c", script}, options, kLimit);
  ASSERT_TRUE(result.ended) << "the script hung:\n" << result.err;
  ASSERT_EQ(0, result.status) << result.err;
  const std::string copy = ReadFile(dir.File("copy"));
  ASSERT_EQ(original.size(), copy.size()) << result.err;
  EXPECT_TRUE(original == copy) << "the copy differs from the original";
}

// The README's file copy, as written, as one script run ten times: the
// connecting line runs at once after the serving one, with no pause.
TEST(ToolCommand, ReadmeFileCopyExampleCopiesTheFileEveryTime) {
  const std::string block = ReadmeBlockAfter("<!-- tools test: file copy -->");
  ASSERT_NE(block, "") << "README.md has no marked file-copy example";
  ASSERT_NE(block.find("7000"), std::string::npos) << block;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Not a multiple of the record size: the last record is padded.
    CopyWithReadmeScript(block, RandomBytes(1000003 + static_cast<std::size_t>(run) * 777, 40 + run));
  }
}

// The README's file copy over TLS, as written: the openssl lines make the
// CA and the two certificates, and both ends check each other.
TEST(ToolCommand, ReadmeTlsFileCopyExampleCopiesTheFile) {
  if (!IsTlsAvailable()) {
    GTEST_SKIP() << "built without TLS";
  }
  const std::string block = ReadmeBlockAfter("<!-- tools test: tls file copy -->");
  ASSERT_NE(block, "") << "README.md has no marked TLS file-copy example";
  ASSERT_NE(block.find("7000"), std::string::npos) << block;
  CopyWithReadmeScript(block, RandomBytes(300007, 77));
}

// A client that trusts another CA is refused, and says why on one line.
TEST(ToolCommand, ATlsConnectThatFailsSaysWhy) {
  if (!IsTlsAvailable()) {
    GTEST_SKIP() << "built without TLS";
  }
  ScratchDir dir;
  const std::string make =
      "set -e\n"
      "for ca in ca other; do openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 "
      "-subj /CN=$ca -keyout $ca.key -out $ca.pem 2>/dev/null; done\n"
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
      "-keyout server.key -out server.csr 2>/dev/null\n"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -out server.pem "
      "2>/dev/null\n";
  ToolOptions options;
  options.workDir = dir.Path();
  ASSERT_EQ(0, RunTool({"/bin/sh", "-c", make}, options, kLimit).status);
  ToolProcess server;
  ASSERT_TRUE(server.Start({ToolPath(), "text", "listen", "0", "--tls-cert", dir.File("server.pem"), "--tls-key",
                            dir.File("server.key")}));
  ASSERT_TRUE(server.AwaitError("listening on port ", kLimit)) << server.Err();
  ASSERT_TRUE(server.AwaitError("\n", kLimit));
  const long port = server.NumberAfter("listening on port ");
  const ToolRun client = RunTool({ToolPath(), "text", "send", "localhost", std::to_string(port), "hello",
                                  "--tls-ca", dir.File("other.pem")},
                                 {}, kLimit);
  EXPECT_EQ(1, client.status) << client.err;
  EXPECT_NE(client.err.find("TLS handshake failed: the peer's certificate is not accepted"), std::string::npos)
      << client.err;
  server.Signal(SIGINT);
  ASSERT_TRUE(server.Wait(kLimit));
  EXPECT_EQ(server.Out(), "") << "a refused client delivered a message";
}

// Every serving command announces the port it listens on (also one the
// system picked for port 0) on standard error, and a peer reaches it.
TEST(ToolCommand, EveryServeSaysWhereItListensAndEndsWith130OnSigint) {
  const std::vector<std::vector<std::string>> commands = {
      {"text", "listen", "0"},
      {"stream", "serve", "0", "--size", "16", "--receive"},
      {"stream", "serve", "0", "--size", "16", "--send"},
      {"events", "serve", "0", "--size", "16"},
      {"block", "serve", "0", "--size", "16"},
  };
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args.insert(args.begin(), ToolPath());
    ToolProcess tool;
    ASSERT_TRUE(tool.Start(args));
    ASSERT_TRUE(tool.AwaitError("listening on port ", kLimit)) << tool.Err();
    ASSERT_TRUE(tool.AwaitError("\n", kLimit));
    const long port = tool.NumberAfter("listening on port ");
    ASSERT_GT(port, 0) << tool.Err();
    RawPeer peer = RawPeer::Connect(static_cast<int>(port), kPatience);
    EXPECT_TRUE(peer.Valid()) << "nothing listens on the port told";
    tool.Signal(SIGINT);
    ASSERT_TRUE(tool.Wait(kLimit));
    EXPECT_EQ(130, tool.Status()) << tool.Err();
  }
}

// With --bind every serving command listens on that address only: a peer
// reaches it there, and a connection to the other loopback is refused.
TEST(ToolCommand, EveryServeListensOnlyWhereItIsBound) {
  if (const std::string why = RawPeer::WhyNotOn("::1"); !why.empty()) {
    GTEST_SKIP() << "IPv6 is not available here (" << why << ")";
  }
  const std::vector<std::vector<std::string>> commands = {
      {"text", "listen", "0"},
      {"stream", "serve", "0", "--size", "16", "--receive"},
      {"events", "serve", "0", "--size", "16"},
      {"block", "serve", "0", "--size", "16"},
  };
  for (const char* bound : {"::1", "127.0.0.1"}) {
    const char* other = std::string(bound) == "::1" ? RawPeer::kIPv4 : "::1";
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(args[0] + " " + args[1] + " --bind " + bound);
      args.insert(args.begin(), ToolPath());
      args.insert(args.end(), {"--bind", bound});
      ToolProcess tool;
      ASSERT_TRUE(tool.Start(args));
      ASSERT_TRUE(tool.AwaitError("listening on port ", kLimit)) << tool.Err();
      ASSERT_TRUE(tool.AwaitError("\n", kLimit));
      const int port = static_cast<int>(tool.NumberAfter("listening on port "));
      ASSERT_GT(port, 0) << tool.Err();
      // Before the peer that is served: some serve one peer and stop listening.
      EXPECT_FALSE(RawPeer::Connect(port, milliseconds(0), other).Valid()) << "the other loopback was served";
      EXPECT_TRUE(RawPeer::Connect(port, kPatience, bound).Valid()) << "nothing listens where it is bound";
      tool.Signal(SIGINT);
      ASSERT_TRUE(tool.Wait(kLimit));
      EXPECT_EQ(130, tool.Status()) << tool.Err();
    }
  }
}

// Every connecting command takes an IPv6 address as it is written, with or
// without brackets, and tells the peer as [address]:port.
TEST(ToolCommand, EveryConnectReachesAnIPv6Address) {
  if (const std::string why = RawPeer::WhyNotOn("::1"); !why.empty()) {
    GTEST_SKIP() << "IPv6 is not available here (" << why << ")";
  }
  int port = -1;
  const RawPeer listener = RawPeer::Listen(5, &port, "::1");
  ASSERT_TRUE(listener.Valid());
  const std::string where = "[::1]:" + std::to_string(port);
  const std::vector<std::string> connects[] = {
      {"text", "send", "HOST", "PORT", "hello"},
      {"stream", "connect", "HOST", "PORT", "--size", "16", "--send"},
      {"events", "connect", "HOST", "PORT", "--size", "16", "--linger", "0"},
      {"block", "connect", "HOST", "PORT", "--size", "16"},
  };
  for (const char* host : {"::1", "[::1]"}) {
    for (std::vector<std::string> args : connects) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + host);
      args[2] = host;
      args[3] = std::to_string(port);
      args.insert(args.begin(), ToolPath());
      ToolProcess tool;
      ASSERT_TRUE(tool.Start(args));
      RawPeer peer = listener.Accept(kPatience);
      ASSERT_TRUE(peer.Valid()) << "the command did not connect";
      if (args[1] == "stream") {
        ASSERT_TRUE(peer.SendAll(std::string(4, '\0')));  // the receiver's first token
      }
      const std::string text = args[1] == "text" ? peer.Read(6, kPatience) : "";
      peer.Close();  // the blocking stream ends with its peer
      ASSERT_TRUE(tool.Wait(kLimit));
      EXPECT_EQ(0, tool.Status()) << tool.Err();
      if (args[1] != "text") {
        EXPECT_NE(std::string::npos, tool.Err().find("connected to " + where)) << tool.Err();
      } else {
        EXPECT_EQ(std::string("hello") + '\0', text);
      }
    }
  }
}

// A refused connection is tried again until --connect-timeout, each attempt
// told on standard error with the pause before the next: pauses that grow
// (doubling, half of each random) rather than a fixed rhythm.
TEST(ToolCommand, EveryConnectTellsEachAttemptAndPausesLongerEachTime) {
  int port = -1;
  const RawPeer refusing = RawPeer::BindOnly(&port);
  const std::vector<std::string> connects[] = {
      {"text", "send", "127.0.0.1", "PORT", "hello"},
      {"stream", "connect", "127.0.0.1", "PORT", "--size", "16", "--send"},
      {"events", "connect", "127.0.0.1", "PORT", "--size", "16"},
      {"block", "connect", "127.0.0.1", "PORT", "--size", "16"},
  };
  for (std::vector<std::string> args : connects) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args[3] = std::to_string(port);
    args.insert(args.begin(), ToolPath());
    args.insert(args.end(), {"--connect-timeout", "1000"});
    const ToolRun run = RunTool(args, {}, kLimit);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(1, run.status) << run.err;
    std::istringstream lines(run.err);
    std::string line;
    int attempts = 0;
    int step = 50;
    while (std::getline(lines, line)) {
      const std::string told = "refused the connection (attempt " + std::to_string(attempts + 1) + "); trying again in ";
      const std::size_t at = line.find(told);
      if (at == std::string::npos) {
        continue;
      }
      const long pause = std::strtol(line.c_str() + at + told.size(), nullptr, 10);
      ++attempts;
      // The first three fit the time-out whole; a later one may be cut to
      // what is left of it.
      if (attempts <= 3) {
        EXPECT_GE(pause, step / 2) << line;
        EXPECT_LE(pause, step) << line;
      }
      step = std::min(step * 2, 1000);
    }
    EXPECT_GE(attempts, 3) << run.err;
  }
}

// A receiver that leaves early (after --count records) makes the sender
// end too, saying how far it came, with a failure.
TEST(ToolCommand, StreamSenderEndsNonZeroWhenItsReceiverLeaves) {
  ScratchDir dir;
  // 16384 records of 1024 bytes: far more than go through in the moment
  // the receiver takes to leave after its third.
  const std::string input = RandomBytes(16 * 1024 * 1024, 3);
  ASSERT_TRUE(WriteFile(dir.File("input"), input));
  for (const bool receiverServes : {true, false}) {
    SCOPED_TRACE(receiverServes ? "the receiver serves" : "the sender serves");
    ToolProcess server;
    const std::string role = receiverServes ? "--receive" : "--send";
    std::vector<std::string> serveArgs = {ToolPath(), "stream", "serve", "0", "--size", "1024", role};
    ToolOptions serveOptions;
    if (receiverServes) {
      serveArgs.insert(serveArgs.end(), {"--count", "3"});
    } else {
      serveOptions.stdinPath = dir.File("input");
    }
    ASSERT_TRUE(server.Start(serveArgs, serveOptions));
    ASSERT_TRUE(server.AwaitError("listening on port ", kLimit)) << server.Err();
    ASSERT_TRUE(server.AwaitError("\n", kLimit));
    const std::string port = std::to_string(server.NumberAfter("listening on port "));

    std::vector<std::string> connectArgs = {ToolPath(), "stream", "connect", "127.0.0.1", port, "--size", "1024",
                                            receiverServes ? "--send" : "--receive"};
    ToolOptions connectOptions;
    if (receiverServes) {
      connectOptions.stdinPath = dir.File("input");
    } else {
      connectArgs.insert(connectArgs.end(), {"--count", "3"});
    }
    const ToolRun client = RunTool(connectArgs, connectOptions, kLimit);
    ASSERT_TRUE(server.Wait(kLimit)) << "an end still runs after the other left";
    ASSERT_TRUE(client.ended);
    const int senderStatus = receiverServes ? client.status : server.Status();
    const std::string senderErr = receiverServes ? client.err : server.Err();
    const int receiverStatus = receiverServes ? server.Status() : client.status;
    EXPECT_EQ(0, receiverStatus) << "the receiver got what it asked for";
    EXPECT_EQ(1, senderStatus) << senderErr;
    EXPECT_NE(senderErr.find("the receiver closed the connection"), std::string::npos) << senderErr;
    // The receiver answers each record as it queues it, so at least the
    // three it wrote are answered.
    const std::size_t counts = senderErr.find(" records queued, ");
    ASSERT_NE(counts, std::string::npos) << senderErr;
    EXPECT_GE(std::strtol(senderErr.c_str() + counts + 17, nullptr, 10), 3) << senderErr;
    EXPECT_NE(senderErr.find(" answered", counts), std::string::npos) << senderErr;
  }
}

// `text send` never reports success for a text that the listener cannot
// take (more than 2047 bytes): nothing of it is sent.
TEST(ToolCommand, TextSendRefusesATextTooLongToBeReceived) {
  ToolProcess listener;
  ASSERT_TRUE(listener.Start({ToolPath(), "text", "listen", "0"}));
  ASSERT_TRUE(listener.AwaitError("listening on port ", kLimit));
  ASSERT_TRUE(listener.AwaitError("\n", kLimit));
  const std::string port = std::to_string(listener.NumberAfter("listening on port "));
  const ToolRun sent =
      RunTool({ToolPath(), "text", "send", "127.0.0.1", port, "first", std::string(2048, 'x'), "last"}, {}, kLimit);
  EXPECT_EQ(1, sent.status);
  EXPECT_NE(sent.err.find("2048 bytes is longer than the 2047 bytes a node receives"), std::string::npos)
      << sent.err;
  // A text of 2047 bytes is the longest that goes.
  const ToolRun longest = RunTool({ToolPath(), "text", "send", "127.0.0.1", port, std::string(2047, 'y')}, {}, kLimit);
  EXPECT_EQ(0, longest.status) << longest.err;
  EXPECT_TRUE(listener.AwaitError(std::string(2047, 'y'), kLimit) || listener.Out().find(std::string(2047, 'y')) !=
                                                                          std::string::npos);
  EXPECT_EQ(std::string::npos, listener.Out().find(std::string(2048, 'x')));
  listener.Signal(SIGINT);
  EXPECT_TRUE(listener.Wait(kLimit));
}

// `events serve` tells of the client before any of its records.
TEST(ToolCommand, EventsServeSaysAcceptedBeforeTheFirstRecord) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ToolProcess server;
    ToolOptions options;
    options.mergeStderr = true;
    ASSERT_TRUE(server.Start({ToolPath(), "events", "serve", "0", "--size", "4"}, options));
    ASSERT_TRUE(server.AwaitError("listening on port ", kLimit));
    ASSERT_TRUE(server.AwaitError("\n", kLimit));
    const std::string out = server.Out();
    const std::size_t at = out.find("listening on port ");
    const long port = std::strtol(out.c_str() + at + 18, nullptr, 10);
    {
      RawPeer peer = RawPeer::Connect(static_cast<int>(port), kPatience);
      ASSERT_TRUE(peer.Valid());
      ASSERT_TRUE(peer.SendAll("abcd"));
    }  // closed at once: the record and the close come together
    ASSERT_TRUE(server.Wait(kLimit));
    const std::size_t accepted = server.Out().find("accepted a client");
    const std::size_t record = server.Out().find("recv 4");
    ASSERT_NE(std::string::npos, accepted) << server.Out();
    ASSERT_NE(std::string::npos, record) << server.Out();
    EXPECT_LT(accepted, record) << server.Out();
  }
}

// The demo says that the last record is padded only when it is.
TEST(ToolCommand, DemoTellsOfPaddingOnlyWhenThereIsSome) {
  struct Row {
    std::vector<std::string> args;
    std::string line;
  };
  const Row rows[] = {
      {{"demo"}, "4096 records of 1024 B (whole records, none padded)"},
      {{"demo", "--bytes", "10000", "--record-size", "4096"}, "3 records of 4096 B (the last one holds 1808 B, zero-padded)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::vector<std::string> argv = row.args;
    argv.insert(argv.begin(), ToolPath());
    const ToolRun run = RunTool(argv, {}, seconds(120));
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(0, run.status) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find(row.line)) << run.out;
  }
}

// One row of bad input: the arguments after `wirekit` ({refused}, {silent},
// {busy} stand for ports set up by the test), the exit code and a part of
// standard error.
struct BadInput {
  std::vector<std::string> args;
  int status;
  std::string message;
};

TEST(ToolCommand, BadInputGivesOneClearMessageAndExitCodePerCause) {
  RawPeer busy;
  int busyPort = -1;
  busy = RawPeer::Listen(5, &busyPort);
  int refusedPort = -1;
  RawPeer refusing = RawPeer::BindOnly(&refusedPort);
  FullBacklog silent;
  ASSERT_TRUE(silent.Fill());
  const std::vector<std::string> connects[] = {
      {"text", "send", "HOST", "PORT", "hello"},
      {"stream", "connect", "HOST", "PORT", "--size", "16", "--send"},
      {"events", "connect", "HOST", "PORT", "--size", "16"},
      {"block", "connect", "HOST", "PORT", "--size", "16"},
  };
  std::vector<BadInput> rows;
  for (const std::vector<std::string>& connect : connects) {
    auto with = [&](const std::string& host, const std::string& port, std::vector<std::string> extra) {
      std::vector<std::string> args = connect;
      args[2] = host;
      args[3] = port;
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    const std::string refused = std::to_string(refusedPort);
    const std::string silentPort = std::to_string(silent.Port());
    rows.push_back({with("127.0.0.1", refused, {"--connect-timeout", "300"}), 1,
                    "cannot connect to 127.0.0.1:" + refused + ": connection refused"});
    rows.push_back({with("127.0.0.1", silentPort, {"--connect-timeout", "300"}), 1,
                    "cannot connect to 127.0.0.1:" + silentPort + ": timed out after 300 ms"});
    rows.push_back({with("no-such-host.invalid", "7", {}), 1,
                    "cannot connect to no-such-host.invalid:7: the host name does not resolve"});
    rows.push_back({with("127.0.0.1", "abc", {}), 2, "PORT: 'abc' is not a number"});
    rows.push_back({with("127.0.0.1", "0", {}), 2, "PORT: 0 is not in the range 1 to 65535"});
    rows.push_back({with("127.0.0.1", "65536", {}), 2, "PORT: 65536 is not in the range 1 to 65535"});
    rows.push_back({with("127.0.0.1", "7", {"--connect-timeout", "soon"}), 2,
                    "--connect-timeout: 'soon' is not a number"});
    rows.push_back({with("127.0.0.1", "7", {"--connect-timeout", "-1"}), 2,
                    "--connect-timeout: -1 is not in the range 0 to"});
  }
  const std::string busyText = std::to_string(busyPort);
  const std::vector<std::string> serves[] = {
      {"text", "listen", "PORT"},
      {"stream", "serve", "PORT", "--size", "16", "--receive"},
      {"events", "serve", "PORT", "--size", "16"},
      {"block", "serve", "PORT", "--size", "16"},
  };
  for (std::vector<std::string> serve : serves) {
    std::vector<std::string> bound = serve;
    bound[2] = "0";
    bound.insert(bound.end(), {"--bind", "no-such-host.invalid"});
    rows.push_back({bound, 1, "cannot listen on no-such-host.invalid:0: the address does not resolve"});
    bound.back() = "192.0.2.1";  // an address for documents, no host's
    rows.push_back({bound, 1, "cannot listen on 192.0.2.1:0: the address is not one of this host's"});
    serve[2] = busyText;
    rows.push_back({serve, 1, "cannot listen on port " + busyText + ": the port is in use"});
    serve[2] = "x1";
    rows.push_back({serve, 2, "PORT: 'x1' is not a number"});
    serve[2] = "70000";
    rows.push_back({serve, 2, "PORT: 70000 is not in the range 0 to 65535"});
  }
  for (const char* size : {"0", "-4", "big", "2147483648"}) {
    const std::string text(size);
    const std::string why = text == "big" ? "'big' is not a number" : text + " is not in the range 1 to 2147483647";
    rows.push_back({{"stream", "serve", "0", "--size", size, "--receive"}, 2, "--size: " + why});
    rows.push_back({{"events", "connect", "127.0.0.1", "7", "--size", size}, 2, "--size: " + why});
    rows.push_back({{"block", "serve", "0", "--size", size}, 2, "--size: " + why});
  }
  rows.push_back({{"stream", "serve", "0", "--size", "16", "--receive", "--timeout", "later"}, 2,
                  "--timeout: 'later' is not a number"});
  rows.push_back({{"events", "serve", "0", "--size", "16", "--timeout", "1.5"}, 2,
                  "--timeout: '1.5' is not a whole number"});
  rows.push_back({{"stream", "serve", "0", "--size", "16", "--receive", "--count", "0"}, 2,
                  "--count: 0 is not in the range 1 to"});

  for (const BadInput& row : rows) {
    std::string line;
    for (const std::string& a : row.args) {
      line += a + " ";
    }
    SCOPED_TRACE("wirekit " + line);
    std::vector<std::string> argv = row.args;
    argv.insert(argv.begin(), ToolPath());
    const ToolRun run = RunTool(argv, {}, kLimit);
    ASSERT_TRUE(run.ended) << "still running";
    EXPECT_EQ(row.status, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(row.message)) << run.err;
  }
}

}  // namespace
}  // namespace wirekit::test
