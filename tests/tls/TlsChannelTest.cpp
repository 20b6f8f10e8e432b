// The TLS channel on its own, over a pipe in memory: the handshake and its
// refusals, what reaches the reader (never a byte of a failed handshake,
// never a cut record), the end of the stream, and the bounds of the
// outgoing side.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/TlsFixtures.h"
#include "support/TlsMemoryPipe.h"
#include "wirekit/platform/kernel/Types.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit::test {
namespace {

using detail::TlsChannel;
using Want = TlsChannel::Want;
using End = TlsChannel::End;

// Settings that are refused are recorded here as a failure and null is still returned, since
// EXPECT does not leave the function. Tests that expect a refusal call MakeTlsConfig themselves.
std::shared_ptr<const detail::TlsConfig> Config(const TlsSettings& settings) {
  std::string error;
  int code = 0;
  auto config = detail::MakeTlsConfig(settings, &error, &code);
  EXPECT_NE(config, nullptr) << error;
  return config;
}

// Builds one end over `transport`, which is handed over to it. `peer` is what a client checks the
// server's certificate against; MakePair passes it to the client end only and leaves the server's
// at the default.
std::unique_ptr<TlsChannel> Channel(const TlsSettings& settings, TlsChannel::Role role,
                                    std::unique_ptr<MemoryTransport> transport, const std::string& peer = "localhost") {
  std::string error;
  int code = 0;
  auto channel = detail::MakeTlsChannel(Config(settings), role, peer, std::move(transport), &error, &code);
  EXPECT_NE(channel, nullptr) << error;
  return channel;
}

struct Pair {
  // Kept within reach so that a test can count, cut, damage or block the bytes in flight; the
  // transports share its two directions.
  MemoryPipe pipe;
  std::unique_ptr<TlsChannel> client;
  std::unique_ptr<TlsChannel> server;
};

std::unique_ptr<Pair> MakePair(const TlsSettings& client, const TlsSettings& server,
                               const std::string& peer = "localhost") {
  auto pair = std::make_unique<Pair>();
  pair->client = Channel(client, TlsChannel::Role::kClient, pair->pipe.ClientEnd(), peer);
  pair->server = Channel(server, TlsChannel::Role::kServer, pair->pipe.ServerEnd());
  return pair;
}

// Turns the handshake over between the ends until both have ended it or
// one has failed; true when both ended it well.
bool Handshake(Pair& pair) {
  // The client goes first because its hello opens the exchange. An end that has finished is called
  // again until the other has finished too. Twenty rounds bound the loop, so a handshake that
  // stalls returns false instead of spinning.
  for (int round = 0; round < 20; ++round) {
    const Want c = pair.client->Handshake();
    const Want s = pair.server->Handshake();
    if (c == Want::kFailed || s == Want::kFailed) {
      return false;
    }
    if (c == Want::kNothing && s == Want::kNothing) {
      return true;
    }
  }
  return false;
}

// Everything the reader can take now.
std::string ReadAll(TlsChannel& reader, End* end = nullptr) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const TlsChannel::ReadResult r = reader.Read(buffer, sizeof buffer, false);
    // A count of 0 covers both a stream with nothing to take now and one that has closed or
    // failed; r.end tells the caller which.
    if (r.count == 0) {
      if (end != nullptr) {
        *end = r.end;
      }
      return got;
    }
    got.append(buffer, r.count);
  }
}

void WriteAll(TlsChannel& writer, const std::string& bytes) {
  // The channel must take the whole in one call. A failed ASSERT leaves only this helper, so the
  // calling test runs on with the failure recorded.
  ASSERT_EQ(writer.Write(bytes.data(), bytes.size(), false), static_cast<long>(bytes.size()));
}

int CountRecords(const std::string& wire) {
  int records = 0;
  // A TLS record has a 5-byte header whose last two bytes hold the body's length, high byte first:
  // 0x01 0x02 means 258, so the next record starts 263 bytes on. A header that is cut short is not
  // counted; a whole header with a cut body is.
  for (std::size_t at = 0; at + 5 <= wire.size(); ++records) {
    at += 5 + ((static_cast<unsigned char>(wire[at + 3]) << 8) | static_cast<unsigned char>(wire[at + 4]));
  }
  return records;
}

TEST(TlsChannel, HandshakeThenTheSameBytesBothWays) {
  auto pair = MakePair(ClientTls(), ServerTls());
  ASSERT_TRUE(Handshake(*pair));
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(pair->client->Description().rfind("TLSv1.3 ", 0), 0u) << pair->client->Description();

  // The explicit length keeps both zero bytes; a constructor that stops at the first one would
  // leave just "one".
  std::string text("one\0two\0", 8);
  WriteAll(*pair->client, text);
  char peeked[8];
  ASSERT_EQ(pair->server->Read(peeked, sizeof peeked, true).count, 8u);
  EXPECT_EQ(std::string(peeked, 8), text);
  EXPECT_EQ(ReadAll(*pair->server), text);  // the peek left them

  std::string big(300 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7);
  }
  std::string got;
  // Write may take only part of what it is offered, or nothing, so `at` moves by the count it
  // returns. Reading the client inside the loop keeps the wire short, and Flush sends on what the
  // server still holds.
  for (std::size_t at = 0; at < big.size();) {
    const long n = pair->server->Write(big.data() + at, big.size() - at, false);
    ASSERT_GE(n, 0);
    at += static_cast<std::size_t>(n);
    got += ReadAll(*pair->client);
    pair->server->Flush();
  }
  // The last Flush comes after the loop's last read and may have put more on the wire.
  got += ReadAll(*pair->client);
  EXPECT_EQ(got, big);
}

struct Refusal {
  const char* name;
  TlsSettings client;
  TlsSettings server;
  std::string peer;
  const char* reasonWord;  // a word the reason must hold
  bool serverRefuses;      // the server's check fails (else the client's)
};

TEST(TlsChannel, RefusedHandshakesDeliverNothing) {
  const TlsFiles& f = TestTlsFiles();
  // The peer stays localhost, which the server's certificate carries, so this row is refused only
  // if strPeerName takes the place of the channel's peer in the check.
  TlsSettings pinnedName = ClientTls();
  pinnedName.strPeerName = "elsewhere.example";
  TlsSettings noCa;  // trusts nothing
  // Each row departs in one respect from the settings that succeed in the test above. In the last
  // one the server demands a certificate and ClientTls() without a pair shows none, so there the
  // server does the refusing.
  const Refusal rows[] = {
      {"UntrustedCa", ClientTls(), ServerTls(f.untrusted), "localhost", "certificate", false},
      {"WrongName", ClientTls(), ServerTls(f.wrongName), "localhost", "certificate", false},
      {"NamePinnedElsewhere", pinnedName, ServerTls(), "localhost", "certificate", false},
      {"AddressNotInCertificate", ClientTls(), ServerTls(), "10.1.2.3", "certificate", false},
      {"Expired", ClientTls(), ServerTls(f.expired), "localhost", "expired", false},
      {"NoTrustedCa", noCa, ServerTls(), "localhost", "certificate", false},
      {"ClientCertificateMissing", ClientTls(), ServerTls(f.server, true), "localhost", "certificate", true},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    auto pair = MakePair(row.client, row.server, row.peer);
    // Bytes that the server's application wrote early must never come out.
    ASSERT_EQ(pair->server->Write("secret", 6, false), 6);
    Handshake(*pair);
    // The client may see its handshake end (TLS 1.3 ends it before the
    // server has looked at the client's certificate): its first read then
    // meets the server's refusal.
    End end = End::kNone;
    EXPECT_EQ(ReadAll(*pair->client, &end), "");
    EXPECT_EQ(end, End::kFailed);
    // The reason is looked for at the end whose check failed; the other end learns of the refusal
    // only from what its peer sends.
    const TlsChannel& judge = row.serverRefuses ? *pair->server : *pair->client;
    EXPECT_TRUE(judge.Failed());
    EXPECT_EQ(judge.ErrorCode(), WSAETLSFAILED);
    EXPECT_NE(judge.Error().find(row.reasonWord), std::string::npos) << judge.Error();
    EXPECT_EQ(ReadAll(*pair->server), "");
  }
}

TEST(TlsChannel, PlainBytesFromThePeerFailTheHandshake) {
  MemoryPipe pipe;
  auto server = Channel(ServerTls(), TlsChannel::Role::kServer, pipe.ServerEnd());
  // The bytes go straight onto the wire, with no client channel. A handshake record starts with
  // the byte 22, while 'h' is 104, so the first call can already tell that this is not TLS.
  pipe.toServer->bytes = std::string("hello there\0", 12);
  EXPECT_EQ(server->Handshake(), Want::kFailed);
  EXPECT_EQ(server->ErrorCode(), WSAETLSFAILED);
  EXPECT_EQ(server->Error().rfind("TLS handshake failed: ", 0), 0u) << server->Error();
}

TEST(TlsChannel, ThePeerClosingDuringTheHandshakeFailsIt) {
  MemoryPipe pipe;
  auto client = Channel(ClientTls(), TlsChannel::Role::kClient, pipe.ClientEnd());
  // The hello is sent and the answering direction is empty but open, so Receive says "would block"
  // and the channel asks to read. Once that direction is closed, the same empty string makes
  // Receive return 0, the end of the stream.
  EXPECT_EQ(client->Handshake(), Want::kRead);
  pipe.toClient->closed = true;
  EXPECT_EQ(client->Handshake(), Want::kFailed);
  EXPECT_NE(client->Error().find("closed"), std::string::npos) << client->Error();
}

TEST(TlsChannel, TheEndOfTheStream) {
  struct Row {
    const char* name;
    bool closeNotify;
    std::size_t cutBytes;  // taken off the end of the last record
    End end;
  };
  // A bare close on a record boundary counts as a proper end, just like a close_notify; only a
  // close inside a record is a failure.
  const Row rows[] = {
      {"CloseNotify", true, 0, End::kClosed},
      {"CloseBetweenRecords", false, 0, End::kClosed},
      {"CloseInsideARecord", false, 7, End::kFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pair = MakePair(ClientTls(), ServerTls());
    ASSERT_TRUE(Handshake(*pair));
    WriteAll(*pair->server, "whole");
    // Reading the first message empties the wire, so the cut below falls on the second message's
    // record alone.
    EXPECT_EQ(ReadAll(*pair->client), "whole");
    WriteAll(*pair->server, "cut short");
    if (row.closeNotify) {
      pair->server->Shutdown();
    }
    std::string& wire = pair->pipe.toClient->bytes;
    // The record for "cut short" takes at least 5 bytes of header and 9 of content, so taking off
    // 7 leaves one that has begun but cannot be completed.
    wire.resize(wire.size() - row.cutBytes);
    pair->pipe.toClient->closed = true;
    End end = End::kNone;
    const std::string got = ReadAll(*pair->client, &end);
    EXPECT_EQ(got, row.cutBytes == 0 ? "cut short" : "");
    EXPECT_EQ(end, row.end);
    if (row.end == End::kFailed) {
      EXPECT_EQ(pair->client->ErrorCode(), WSAETLSFAILED);
      EXPECT_NE(pair->client->Error().find("truncated"), std::string::npos) << pair->client->Error();
    }
  }
}

TEST(TlsChannel, ADamagedRecordIsRefusedNotDelivered) {
  auto pair = MakePair(ClientTls(), ServerTls());
  ASSERT_TRUE(Handshake(*pair));
  WriteAll(*pair->server, "do not change me");
  std::string& wire = pair->pipe.toClient->bytes;
  // The end of a sealed record is its authentication tag. Flipping one bit there leaves the length
  // in the header right, so the record arrives complete and fails its integrity check rather than
  // its framing.
  wire[wire.size() - 3] ^= 1;
  End end = End::kNone;
  EXPECT_EQ(ReadAll(*pair->client, &end), "");
  EXPECT_EQ(end, End::kFailed);
  EXPECT_EQ(pair->client->ErrorCode(), WSAETLSFAILED);
}

TEST(TlsChannel, WritesAreRefusedOnlyBeyondTheQueueBound) {
  auto pair = MakePair(ClientTls(), ServerTls());
  ASSERT_TRUE(Handshake(*pair));
  // With no room, Send answers "would block", so what Write accepts from here on has to stay in
  // the channel's own queue.
  pair->pipe.toServer->capacity = 0;  // the peer takes nothing
  const std::string chunk(64 * 1024, 'q');
  long accepted = 0;
  // At most 64 chunks of 65536 bytes, 4194304 in all, are offered; a Write that returns 0 means
  // the queue is full and ends the loop.
  for (int i = 0; i < 64; ++i) {
    const long n = pair->client->Write(chunk.data(), chunk.size(), false);
    ASSERT_GE(n, 0);
    if (n == 0) {
      break;
    }
    accepted += n;
  }
  EXPECT_GT(accepted, 0);
  // Less than the whole offer was taken, which proves that the bound was met and not just that the
  // loop ran out.
  EXPECT_LT(accepted, 64L * 64 * 1024);
  EXPECT_TRUE(pair->client->Queued());
  EXPECT_EQ(pair->client->Flush(), TlsChannel::Flushed::kPending);

  pair->pipe.toServer->capacity = static_cast<std::size_t>(-1);
  EXPECT_EQ(pair->client->Flush(), TlsChannel::Flushed::kEmpty);
  // Refusing the excess must not cost what was accepted: each byte that Write counted arrives once
  // the direction opens again.
  EXPECT_EQ(ReadAll(*pair->server).size(), static_cast<std::size_t>(accepted));
  EXPECT_EQ(pair->client->Write(chunk.data(), chunk.size(), false), static_cast<long>(chunk.size()));
}

TEST(TlsChannel, PiecesOfOneUnitAreSealedTogether) {
  auto pair = MakePair(ClientTls(), ServerTls());
  ASSERT_TRUE(Handshake(*pair));
  const std::string piece(4096, 'p');
  struct Row {
    const char* name;
    bool more;
    int records;
  };
  // Four pieces of 4096 bytes make 16384, the most plaintext one TLS record may hold, so the
  // marked pieces just fit into a single record. The last piece is written without the mark, which
  // lets the unit go out.
  const Row rows[] = {{"Marked", true, 1}, {"Unmarked", false, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Records dropped here are lost to the server, whose decryption counts them in sequence. This
    // test therefore looks only at the wire and does not read from the server afterwards.
    pair->pipe.toServer->bytes.clear();
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(pair->client->Write(piece.data(), piece.size(), row.more && i < 3), 4096);
    }
    EXPECT_EQ(CountRecords(pair->pipe.toServer->bytes), row.records);
  }
  // A held-back piece goes out when its writer turns to reading.
  pair->pipe.toServer->bytes.clear();
  ASSERT_EQ(pair->client->Write("ask", 3, true), 3);
  EXPECT_EQ(pair->pipe.toServer->bytes, "");
  ReadAll(*pair->client);
  EXPECT_EQ(CountRecords(pair->pipe.toServer->bytes), 1);
}

TEST(TlsChannel, BytesWrittenBeforeTheHandshakeGoOutAfterIt) {
  auto pair = MakePair(ClientTls(), ServerTls());
  // Write takes the bytes although there are no keys yet to seal them with. Nothing here calls
  // Flush, so carrying on the handshake has to send them too.
  ASSERT_EQ(pair->server->Write("early", 5, false), 5);
  ASSERT_TRUE(Handshake(*pair));
  EXPECT_EQ(ReadAll(*pair->client), "early");
}

TEST(TlsChannel, ATransportFailureKeepsItsOwnError) {
  auto pair = MakePair(ClientTls(), ServerTls());
  ASSERT_TRUE(Handshake(*pair));
  // This is the direction the client reads from. Receive checks the error before any bytes, and
  // the code must come through as it is, not turned into WSAETLSFAILED.
  pair->pipe.toClient->error = WSAECONNRESET;
  End end = End::kNone;
  ReadAll(*pair->client, &end);
  EXPECT_EQ(end, End::kFailed);
  EXPECT_EQ(pair->client->ErrorCode(), WSAECONNRESET);
}

TEST(TlsChannel, SettingsThatCannotBeUsedAreRefusedWithTheirFile) {
  const TlsFiles& f = TestTlsFiles();
  struct Row {
    const char* name;
    TlsSettings settings;
    const char* word;
  };
  TlsSettings missing = ServerTls();
  missing.strCertificateChain = "/nonexistent/chain.pem";
  TlsSettings mismatched = ServerTls();
  // Chain and key are each readable files that belong to different certificates, so only comparing
  // the two can find the mismatch.
  mismatched.strPrivateKey = f.client.key.c_str();
  TlsSettings keyOnly;
  keyOnly.strPrivateKey = f.server.key.c_str();
  TlsSettings badCa = ClientTls();
  badCa.strTrustedCa = "/nonexistent/ca.pem";
  const Row rows[] = {{"MissingChain", missing, "/nonexistent/chain.pem"},
                      {"KeyOfAnotherCertificate", mismatched, "mismatch"},
                      {"KeyWithoutChain", keyOnly, "without"},
                      {"MissingCa", badCa, "/nonexistent/ca.pem"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    int code = 0;
    // Called directly, because the Config helper would record the expected null as a failure.
    EXPECT_EQ(detail::MakeTlsConfig(row.settings, &error, &code), nullptr);
    EXPECT_EQ(code, WSAETLSFAILED);
    EXPECT_NE(error.find(row.word), std::string::npos) << error;
  }
  std::string error;
  int code = 0;
  MemoryPipe pipe;
  // Client settings without a certificate make a valid configuration, so Config succeeds. The
  // refusal comes only here, where the server role needs a certificate to show.
  EXPECT_EQ(detail::MakeTlsChannel(Config(ClientTls()), TlsChannel::Role::kServer, "", pipe.ServerEnd(), &error, &code),
            nullptr);
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

}  // namespace
}  // namespace wirekit::test
