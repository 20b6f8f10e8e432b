/*
 * Gathers the tool's commands and runs the one named on the command line. Each Registrar adds a
 * setup function to a shared list, main applies the list to the parser, and after a successful
 * parse the shared exit code becomes the process's result.
 */
#include <iostream>

#include "Command.h"

namespace wirekit::tool {

namespace {
// A static inside a function is built on first use, so a Registrar constructed before main finds
// the list ready whatever the initialisation order.
std::vector<SetupFn>& Setups() {
  static std::vector<SetupFn> setups;
  return setups;
}
}  // namespace

Registrar::Registrar(SetupFn setup) { Setups().push_back(setup); }

const std::vector<SetupFn>& Registered() { return Setups(); }

int& ExitCode() {
  static int code = 0;
  return code;
}

}  // namespace wirekit::tool

int main(int argc, char** argv) {
  CLI::App app{"wirekit: show and debug the wire protocols of the wirekit services"};
  app.require_subcommand(1);
  for (wirekit::tool::SetupFn setup : wirekit::tool::Registered()) {
    setup(app);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    // A help request also arrives as a ParseError, with exit code 0; every other code becomes
    // kExitUsage.
    return rc == 0 ? 0 : wirekit::tool::kExitUsage;
  }
  return wirekit::tool::ExitCode();
}
