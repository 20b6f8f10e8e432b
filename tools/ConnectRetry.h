// The connect of every `wirekit ... connect/send` command: a refused
// connection (the peer is not listening yet, say) is tried again until the
// command's --connect-timeout has passed, with the pauses of Backoff, and
// each attempt is told on standard error. Any other failure ends the command at once; a host that
// does not answer ends it when the time-out runs out. The end is one line:
// "cannot connect to HOST:PORT: <cause>".
#pragma once

#include <functional>
#include <string>

#include "Backoff.h"

namespace wirekit::tool {

class ConnectRetry {
 public:
  // `command`: the words that start every line ("wirekit stream").
  ConnectRetry(std::string command, std::string host, int port, int timeoutMs);

  // One attempt that may take at most `limitMs`: 0 when connected, else the
  // socket error; -1 for a signal that ends the command (see Run).
  using Attempt = std::function<int(int limitMs)>;
  // Waits `ms`, or less when a signal comes: the signal's exit code, or 0.
  using Pause = std::function<int(int ms)>;

  // 0 once an attempt connected; otherwise the command's exit code, with
  // the failure told: kExitFailure, or a signal's code from `pause` or an
  // attempt (which then returns -1 and leaves that code in SignalCode).
  int Run(const Attempt& attempt, const Pause& pause);
  int& SignalCode() { return m_signalCode; }

  std::string Where() const;

 private:
  int Fail(int wsaError) const;

  std::string m_command;
  std::string m_host;
  int m_port;
  int m_timeoutMs;
  int m_signalCode = 0;
  Backoff m_backoff;
};

// A pause that no signal ends (the commands whose signals kill them).
int PlainPause(int ms);

}  // namespace wirekit::tool
