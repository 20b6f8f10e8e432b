/*
 * Declares the number, address and TLS options that network commands share, and words their
 * failures. The Add functions bind each option to a variable of the caller, which CLI11 fills
 * while parsing, so that variable must outlive the parse. After parsing, TlsOptions::Settings
 * turns the TLS values into the form a socket takes. NoteTlsReason and ConnectCause share one
 * stored text: a TLS reason has to be noted before the cause of the failed connect is asked for.
 */
#include "NetOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::tool {

namespace {
// The command is one thread that reports: the last reason is its own.
std::string& TlsReason() {
  // Built on the first call and kept until the program ends; there is no lock, so writer and
  // reader must stay on one thread.
  static std::string reason;
  return reason;
}
}  // namespace

CLI::Validator WholeNumber(long long low, long long high) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  // The lambda holds copies of the bounds and the text, because it runs during parsing, long after
  // this call has returned. For CLI11 an empty result means accepted, and other text is the error
  // shown.
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        // strtoll sets errno on overflow but never clears it, so an older ERANGE would refuse a
        // good number.
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (end == text.c_str() || text.empty()) {
          return "'" + text + "' is not a number";
        }
        // "1.5" stops at the dot and is called not whole; "12abc" stops at "a" and is called not a
        // number.
        if (*end != '\0') {
          // "1.5", "3e2", "12abc": a number, but not a whole one.
          const bool numeric = *end == '.' || *end == 'e' || *end == 'E';
          return "'" + text + (numeric ? "' is not a whole number" : "' is not a number");
        }
        // On overflow strtoll returns the nearest limit of long long, which could pass the
        // comparisons if a bound were that limit; errno tells the two apart.
        if (errno == ERANGE || value < low || value > high) {
          return text + " is not in the range " + range;
        }
        return "";
      },
      "INT in " + range);
}

CLI::Option* AddPort(CLI::App* command, int& port, bool listens) {
  return command
      ->add_option("PORT", port,
                   listens ? "TCP port to listen on (0: one the system picks, told in the ready line)"
                           : "TCP port to connect to")
      ->required()
      ->check(WholeNumber(listens ? 0 : 1, 65535));
}

// The upper bound is INT_MAX because the target is an int. The default in the help text is read
// from `milliseconds` here, so set it before this call.
CLI::Option* AddConnectTimeout(CLI::App* command, int& milliseconds) {
  return command
      ->add_option("--connect-timeout", milliseconds,
                   "ms to keep trying to connect: a refused connection is tried again (with growing pauses) "
                   "until then, a host that does not answer is given up then")
      ->check(WholeNumber(0, INT_MAX))
      ->capture_default_str();
}

CLI::Option* AddHost(CLI::App* command, std::string& host) {
  return command->add_option("HOST", host, "IPv4 or IPv6 address (::1, [::1], fe80::1%eth0) or host name")
      ->required();
}

CLI::Option* AddBind(CLI::App* command, std::string& address) {
  return command->add_option("--bind", address,
                             "listen on this local address only (127.0.0.1 or ::1: this host only; "
                             "default: every address, IPv6 and IPv4)");
}

std::string HostAndPort(const std::string& host, int port) {
  // A colon marks an IPv6 address: "::1" with 7000 gives "[::1]:7000", while "[::1]" is not
  // bracketed twice. An empty host has no colon, so front() is not reached.
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ListenFailure(int port, int wsaError, const std::string& bind) {
  std::string why;
  switch (wsaError) {
    case WSAEADDRINUSE:
      why = "the port is in use";
      break;
    case WSAEACCES:
      why = "permission denied";
      break;
    case WSAEADDRNOTAVAIL:
      why = "the address is not one of this host's";
      break;
    case WSAEINVAL:
      // Only a given bind address can be blamed for this code; without one the bare number is
      // reported.
      why = bind.empty() ? "error " + std::to_string(wsaError) : "the address does not resolve";
      break;
    default:
      why = "error " + std::to_string(wsaError);
      break;
  }
  const std::string where = bind.empty() ? "port " + std::to_string(port) : HostAndPort(bind, port);
  return "cannot listen on " + where + ": " + why;
}

std::string ConnectCause(int wsaError, int timeoutMs) {
  switch (wsaError) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAETIMEDOUT:
      return "timed out after " + std::to_string(timeoutMs) + " ms";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
    case WSATRY_AGAIN:
      return "the host name does not resolve";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return "the host is unreachable";
    case WSAETLSFAILED:
      // The noted reason stays until the next NoteTlsReason replaces it; the general wording
      // serves when none was noted.
      return TlsReason().empty() ? "the TLS handshake failed" : TlsReason();
    default:
      return "error " + std::to_string(wsaError);
  }
}

void SayListening(int port) { std::cerr << "listening on port " << port << std::endl; }

// Options not given become empty strings here, so ApplyTls asks Wanted() first and skips this for
// a plain connection.
TlsSettings TlsOptions::Settings() const {
  TlsSettings settings;
  settings.strCertificateChain = cert.c_str();
  settings.strPrivateKey = key.c_str();
  settings.strTrustedCa = ca.c_str();
  settings.strPeerName = verifyName.c_str();
  settings.bRequireClientCertificate = requireClientCert ? TRUE : FALSE;
  return settings;
}

void AddTlsOptions(CLI::App* command, TlsOptions& options, bool listens) {
  const std::string group = "TLS (any of these makes the connection TLS)";
  command->add_option("--tls-cert", options.cert, "PEM file: this end's certificate chain")
      ->group(group)
      ->check(CLI::ExistingFile);
  command->add_option("--tls-key", options.key, "PEM file: the private key of --tls-cert")
      ->group(group)
      ->check(CLI::ExistingFile);
  command->add_option("--tls-ca", options.ca, "PEM file or directory: the CA that vouches for the peer")
      ->group(group)
      ->check(CLI::ExistingPath);
  // Each side gets only its own option; the other field keeps its default and so does not make
  // Wanted() true.
  if (!listens) {
    command->add_option("--tls-verify-name", options.verifyName,
                        "the name the server's certificate must carry (default: HOST)")
        ->group(group);
  } else {
    command->add_flag("--tls-require-client-cert", options.requireClientCert,
                      "refuse a client without a certificate that --tls-ca vouches for")
        ->group(group);
  }
}

void SayTlsFailure(const std::string& command, const std::string& reason) {
  std::cerr << command << ": TLS: " << reason << std::endl;
}

void NoteTlsReason(const std::string& reason) { TlsReason() = reason; }

}  // namespace wirekit::tool
