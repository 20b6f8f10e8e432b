// `wirekit block`: one blocking stream connection of fixed-size blocks.
//
//   wirekit block serve PORT --size N [--echo] [--bind ADDR]
//   wirekit block connect HOST PORT --size N [--connect-timeout MS]
//
// Each end sends its standard input as blocks of N bytes (the last one
// padded with zero bytes) and writes every block it receives, unchanged, to
// standard output. At the end of its input an end stops sending (it shuts
// its side of the connection down); it ends once the peer has closed too.
// With --echo the server sends every block it receives straight back and
// reads no input. The server takes one connection, then stops listening.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "ConnectRetry.h"
#include "NetOptions.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/kernel/Handles.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::tool {
namespace {

struct BlockOptions {
  std::string host;
  std::string bind;
  int port = 0;
  int size = 0;
  bool echo = false;
  int connectTimeout = kDefaultConnectTimeoutMs;
  TlsOptions tls;
};

int Fail(const std::string& message) {
  std::cerr << "wirekit block: " << message << '\n';
  return kExitFailure;
}

// Reads up to one block; a short last block is padded with zero bytes.
// False at the end of the input.
bool ReadBlock(std::vector<char>& block) {
  const std::size_t got = std::fread(block.data(), 1, block.size(), stdin);
  if (got == 0) {
    return false;
  }
  std::memset(block.data() + got, 0, block.size() - got);
  return true;
}

// Sends standard input as blocks, then shuts the sending side down so that
// the peer sees the end. False when a send failed.
bool SendInput(CKSocketStream& stream, std::size_t size) {
  std::vector<char> block(size);
  while (ReadBlock(block)) {
    if (stream.SendData(block.data()) == 0) {
      return false;
    }
  }
  shutdown(stream.GetSocket(), SD_SEND);
  return true;
}

// Receives blocks until the peer closes: writes them out, or sends them
// back. False when an echo could not be sent.
bool ReceiveBlocks(CKSocketStream& stream, std::size_t size, bool echo) {
  std::vector<char> block(size);
  while (stream.ReceiveData(block.data()) == 1) {
    if (echo) {
      if (stream.SendData(block.data()) == 0) {
        return false;
      }
      continue;
    }
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
  }
  return true;
}

int RunConnection(CKSocketStream& stream, std::size_t size, bool echo) {
  bool sent = true;
  std::thread sender;
  if (!echo) {
    sender = std::thread([&] { sent = SendInput(stream, size); });
  }
  const bool received = ReceiveBlocks(stream, size, echo);
  if (sender.joinable()) {
    sender.join();
  }
  stream.Destroy();
  if (!sent || !received) {
    return Fail("send failed: the peer closed the connection");
  }
  return 0;
}

std::string PeerText(CKSocketStream& stream) {
  CString address;
  unsigned int port = 0;
  if (stream.GetPeerNameEx(address, &port) == 0) {
    return "an unknown peer";
  }
  return HostAndPort(address.GetString(), static_cast<int>(port));
}

int Serve(const BlockOptions& options) {
  const HANDLE waiting = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  CKSocketListener listener;
  listener.SetBindAddress(options.bind.c_str());
  if (!ApplyTls(listener, options.tls, "wirekit block")) {
    CloseHandle(waiting);
    return kExitFailure;
  }
  if (listener.Create(options.port, waiting) == 0) {
    const int error = WSAGetLastError();
    CloseHandle(waiting);
    return Fail(ListenFailure(options.port, error, options.bind));
  }
  // Room for either family: the port is at the same place in both records.
  SOCKADDR_STORAGE local{};
  int length = sizeof local;
  getsockname(listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length);
  SayListening(ntohs(reinterpret_cast<const SOCKADDR_IN*>(&local)->sin_port));

  WaitForSingleObject(waiting, INFINITE);
  CKSocketStream stream;
  const int accepted = stream.Create(&listener, static_cast<DWORD>(options.size));
  const int error = WSAGetLastError();
  listener.Destroy();
  CloseHandle(waiting);
  if (accepted == 0 && error == WSAETLSFAILED) {
    return Fail("cannot accept a connection: " + std::string(stream.GetTlsError().GetString()));
  }
  if (accepted == 0) {
    return Fail("cannot accept a connection (error " + std::to_string(error) + ")");
  }
  std::cerr << "connection from " << PeerText(stream) << '\n';
  return RunConnection(stream, static_cast<std::size_t>(options.size), options.echo);
}

int Connect(const BlockOptions& options) {
  // A stream whose connect failed holds nothing; each attempt has its own.
  std::unique_ptr<CKSocketStream> stream;
  ConnectRetry retry("wirekit block", options.host, options.port, options.connectTimeout);
  const int code = retry.Run(
      [&](int limitMs) {
        stream = std::make_unique<CKSocketStream>();
        stream->SetConnectTimeout(static_cast<DWORD>(limitMs));
        if (!ApplyTls(*stream, options.tls, "wirekit block")) {
          return WSAEINVAL;
        }
        if (stream->Create(options.host.c_str(), options.port, static_cast<DWORD>(options.size)) == 1) {
          return 0;
        }
        const int error = WSAGetLastError();
        NoteTlsReason(stream->GetTlsError().GetString());
        return error;
      },
      &PlainPause);
  if (code != 0) {
    return code;
  }
  std::cerr << "connected to " << PeerText(*stream) << ", blocks of " << options.size << " bytes\n";
  return RunConnection(*stream, static_cast<std::size_t>(options.size), false);
}

// Turns allocation failure (a huge --size) into a message.
int Guarded(int (*run)(const BlockOptions&), const BlockOptions& options) {
  try {
    return run(options);
  } catch (const std::bad_alloc&) {
    return Fail("cannot hold a block of " + std::to_string(options.size) + " bytes");
  }
}

void AddSizeOption(CLI::App* command, BlockOptions& options) {
  command->add_option("--size", options.size, "block size in bytes (both ends must agree)")
      ->required()
      ->check(WholeNumber(1, std::numeric_limits<int>::max()));
}

void SetupBlock(CLI::App& app) {
  static BlockOptions options;
  CLI::App* block = app.add_subcommand(
      "block", "blocking stream of fixed-size blocks: stdin goes out as blocks, received blocks go to stdout");
  block->require_subcommand(1);

  CLI::App* serve = block->add_subcommand("serve", "accept one connection on PORT (0: any free port)");
  AddPort(serve, options.port, true);
  AddSizeOption(serve, options);
  AddBind(serve, options.bind);
  serve->add_flag("--echo", options.echo, "send every received block back instead of printing it");
  AddTlsOptions(serve, options.tls, true);
  serve->callback([] { ExitCode() = Guarded(&Serve, options); });

  CLI::App* connect = block->add_subcommand("connect", "connect to HOST:PORT");
  AddHost(connect, options.host);
  AddPort(connect, options.port, false);
  AddSizeOption(connect, options);
  AddConnectTimeout(connect, options.connectTimeout);
  AddTlsOptions(connect, options.tls, false);
  connect->callback([] { ExitCode() = Guarded(&Connect, options); });
}

}  // namespace
}  // namespace wirekit::tool

static wirekit::tool::Registrar reg(&wirekit::tool::SetupBlock);
