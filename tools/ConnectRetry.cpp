#include "ConnectRetry.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "Command.h"
#include "NetOptions.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Told apart before any attempt: the library's connects give one error for
// every name that does not resolve, and a command says so in its own words.
// IPv6 as well as IPv4, as the library resolves it ("[::1]" included).
bool Resolves(const std::string& host) {
  if (inet_addr(host.c_str()) != INADDR_NONE) {
    return true;
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string name = bracketed ? host.substr(1, host.size() - 2) : host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return false;
  }
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

std::string ConnectRetry::Where() const { return HostAndPort(m_host, m_port); }

ConnectRetry::ConnectRetry(std::string command, std::string host, int port, int timeoutMs)
    : m_command(std::move(command)),
      m_host(std::move(host)),
      m_port(port),
      m_timeoutMs(timeoutMs) {}

int ConnectRetry::Fail(int wsaError) const {
  std::cerr << m_command << ": cannot connect to " << Where() << ": " << ConnectCause(wsaError, m_timeoutMs)
            << std::endl;
  return kExitFailure;
}

int ConnectRetry::Run(const Attempt& attempt, const Pause& pause) {
  if (!Resolves(m_host)) {
    return Fail(WSAHOST_NOT_FOUND);
  }
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
  const auto left = [&] {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count()));
  };
  for (int number = 1;; ++number) {
    // At least a moment even for a time-out of 0: one attempt is made.
    const int error = attempt(std::max(left(), 1));
    if (error == 0) {
      return 0;
    }
    if (error < 0) {
      return m_signalCode;
    }
    if (error != WSAECONNREFUSED || left() == 0) {
      return Fail(error);
    }
    const int wait = std::min(m_backoff.Next(), left());
    std::cerr << m_command << ": " << Where() << " refused the connection (attempt " << number
              << "); trying again in " << wait << " ms" << std::endl;
    if (const int code = pause(wait)) {
      return code;
    }
  }
}

int PlainPause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

}  // namespace wirekit::tool
