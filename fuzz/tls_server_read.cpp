// The TLS read path under hostile input: the fuzzer's bytes, in chunks of
// its choosing, are what a client sends to a TLS server channel in memory
// (the seed corpus holds real clients' hellos, so that runs get past the
// first record). Between chunks the server is driven as the socket layer
// drives it: handshake, then reads and peeks, writes of its own.
//
// Whatever comes, the channel must not crash or leak, must deliver no byte
// before its handshake has ended, must never deliver more than the bytes it
// was given, and once failed must stay failed with a reason in words.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/TlsFixtures.h"
#include "support/TlsMemoryPipe.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace {

using wirekit::detail::TlsChannel;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "tls_server_read: %s\n", what);
  std::abort();
}

const std::shared_ptr<const wirekit::detail::TlsConfig>& ServerConfig() {
  static const std::shared_ptr<const wirekit::detail::TlsConfig> config = [] {
    std::string error;
    int code = 0;
    auto made = wirekit::detail::MakeTlsConfig(wirekit::test::ServerTls(), &error, &code);
    if (!made) {
      Fail(error.c_str());
    }
    return made;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  wirekit::test::MemoryPipe pipe;
  std::string error;
  int code = 0;
  auto server = wirekit::detail::MakeTlsChannel(ServerConfig(), TlsChannel::Role::kServer, "", pipe.ServerEnd(),
                                                &error, &code);
  if (!server) {
    Fail(error.c_str());
  }
  std::size_t given = 0;
  std::size_t delivered = 0;
  char buffer[2048];
  while (input.remaining_bytes() > 0) {
    const std::string chunk = input.ConsumeRandomLengthString(4096);
    pipe.toServer->bytes += chunk;
    given += chunk.size();
    if (input.ConsumeBool()) {
      pipe.toServer->closed = true;
    }
    const bool wasDone = server->HandshakeDone();
    const TlsChannel::Want want = server->Handshake();
    if (want == TlsChannel::Want::kNothing && !server->HandshakeDone()) {
      Fail("a handshake that ended well is not done");
    }
    const bool peek = input.ConsumeBool();
    const TlsChannel::ReadResult r = server->Read(buffer, sizeof buffer, peek);
    if (r.count > 0 && !server->HandshakeDone()) {
      Fail("plaintext before the end of the handshake");
    }
    if (!peek) {
      delivered += r.count;
    }
    if (delivered > given) {
      Fail("more plaintext than bytes given");
    }
    if (server->Failed()) {
      if (server->Error().empty()) {
        Fail("a failure without a reason");
      }
      if (server->Read(buffer, sizeof buffer, false).count != 0) {
        Fail("a failed channel delivered");
      }
      break;
    }
    if (wasDone && input.ConsumeBool()) {
      server->Write("answer", 6, input.ConsumeBool());
    }
    pipe.toClient->bytes.clear();
    if (pipe.toServer->closed) {
      break;
    }
  }
  server->Shutdown();
  return 0;
}
