// The wirekit command's subcommands register themselves: each source file
// of tools/ defines one Registrar that adds its subcommand to the app.
#pragma once

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

namespace wirekit::tool {

using SetupFn = void (*)(CLI::App& app);

// Runs once per subcommand file, before main.
struct Registrar {
  explicit Registrar(SetupFn setup);
};

// Every registered setup, in registration order.
const std::vector<SetupFn>& Registered();

// Exit code for failures of the command itself (bad input, refused
// connection, unresolvable host): printed to stderr by the subcommand.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A subcommand's result: its callbacks store the exit code here.
int& ExitCode();

}  // namespace wirekit::tool
