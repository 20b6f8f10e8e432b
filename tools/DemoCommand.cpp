// `wirekit demo`: runs every service of wirekit once over 127.0.0.1 and
// says what happened; exit code 0 only when every check held.
//
//   wirekit demo [--bytes N] [--record-size N] [--limit S]
#include <iostream>
#include <memory>

#include "Command.h"
#include "demo/Demo.h"

namespace wirekit::tool {
namespace {

void SetupDemo(CLI::App& app) {
  auto options = std::make_shared<demo::DemoOptions>();
  CLI::App* cmd = app.add_subcommand(
      "demo",
      "Run every service once over loopback: a property message request and reply over text nodes, a record "
      "stream, an event stream with a run loop and a user message, blocking sockets, and the debug window");
  cmd->add_option("--bytes", options->streamBytes, "Bytes of generated data sent through the record stream")
      ->check(CLI::Range(1LL, 1LL << 30))
      ->capture_default_str();
  cmd->add_option("--record-size", options->recordSize, "Record size of the record stream, in bytes")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  cmd->add_option("--limit", options->limitSeconds,
                  "Seconds one service may take before the demo fails it as hung")
      ->check(CLI::Range(3, 3600))
      ->capture_default_str();
  cmd->callback([options] { ExitCode() = demo::RunDemo(std::cout, *options); });
}

static Registrar reg(&SetupDemo);

}  // namespace
}  // namespace wirekit::tool
