// What the network subcommands (text, stream, events, block) share: their
// number options, each checked so that a wrong value is named for what it
// is ("not a number", "not in the range"), and one wording for each cause
// of a failed listen or connect, with the host and the port.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "wirekit/platform/socket/TlsSettings.h"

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

// --tls-cert, --tls-key, --tls-ca, --tls-verify-name and
// --tls-require-client-cert: any of them makes the command's connections
// TLS connections.
struct TlsOptions {
  std::string cert;
  std::string key;
  std::string ca;
  std::string verifyName;
  bool requireClientCert = false;

  bool Wanted() const { return !cert.empty() || !key.empty() || !ca.empty() || !verifyName.empty() || requireClientCert; }
  TlsSettings Settings() const;
};
void AddTlsOptions(CLI::App* command, TlsOptions& options, bool listens);
void SayTlsFailure(const std::string& command, const std::string& reason);

// Gives `object` (a socket or a service) the settings when TLS is wanted;
// false, after one line "<command>: TLS: <reason>", when they cannot be used.
template <class Object>
bool ApplyTls(Object& object, const TlsOptions& options, const std::string& command) {
  if (!options.Wanted()) {
    return true;
  }
  if (object.SetTls(options.Settings())) {
    return true;
  }
  SayTlsFailure(command, IsTlsAvailable() ? std::string(object.GetTlsError().GetString())
                                          : std::string("this build has no TLS"));
  return false;
}
// The reason a failed connect or accept of `object` gives, kept for the
// cause line of WSAETLSFAILED.
void NoteTlsReason(const std::string& reason);

}  // namespace wirekit::tool
