// What the network subcommands (text, stream, events, block) share: their
// number options, each checked so that a wrong value is named for what it
// is ("not a number", "not in the range"), and one wording for each cause
// of a failed listen or connect, with the host and the port.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace wirekit::tool {

// How long a connect command keeps trying by default (--connect-timeout).
inline constexpr int kDefaultConnectTimeoutMs = 5000;

// A whole number in [low, high]; the message says which of the two it is
// not.
CLI::Validator WholeNumber(long long low, long long high);

// PORT: 0..65535 for a command that listens (0: the system picks one and
// the ready line tells it), 1..65535 for one that connects.
CLI::Option* AddPort(CLI::App* command, int& port, bool listens);
// --connect-timeout MS.
CLI::Option* AddConnectTimeout(CLI::App* command, int& milliseconds);
// HOST of a command that connects: an IPv4 or IPv6 address ("::1",
// "[::1]", "fe80::1%eth0") or a name.
CLI::Option* AddHost(CLI::App* command, std::string& host);
// --bind ADDR of a command that listens: the one local address to listen
// on (empty: every address, IPv6 and IPv4).
CLI::Option* AddBind(CLI::App* command, std::string& address);

// "HOST:PORT", an IPv6 address in brackets ("[::1]:7000").
std::string HostAndPort(const std::string& host, int port);

// "cannot listen on port P: ..." (on ADDR:P with --bind) for the last
// socket error of a listen.
std::string ListenFailure(int port, int wsaError, const std::string& bind = "");
// The cause of a failed connect, as it ends "cannot connect to H:P: ...";
// `timeoutMs` is the time-out that ran out, for WSAETIMEDOUT.
std::string ConnectCause(int wsaError, int timeoutMs);

// The ready line of every command that listens, on standard error.
void SayListening(int port);

}  // namespace wirekit::tool
