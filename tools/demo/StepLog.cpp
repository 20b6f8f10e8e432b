/*
 * Turns a step's findings into lines of text and keeps the tally behind its verdict. Check counts
 * and words each result, then passes it to Say, which sends it to both the output stream and the
 * console. The duration and rate helpers hold no state and only format.
 */
#include "demo/StepLog.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <utility>

#include "demo/DebugConsole.h"

namespace wirekit::tool::demo {

StepLog::StepLog(std::ostream& out, DebugConsole& console, std::string service)
    : m_out(out), m_console(console), m_service(std::move(service)) {}

void StepLog::Say(const std::string& line) {
  // Flushed line by line: if a service hangs, what came before is on screen.
  m_out << "  " << line << std::endl;
  m_console.Write("[" + m_service + "] " + line);
}

bool StepLog::Check(bool held, const std::string& what, const std::string& detail) {
  ++m_checks;
  if (held) {
    Say("ok    " + what);
    return true;
  }
  ++m_failed;
  const std::string failure = detail.empty() ? what : what + " (" + detail + ")";
  // Later failures are logged and counted but do not replace the first.
  if (m_firstFailure.empty()) {
    m_firstFailure = failure;
  }
  Say("FAIL  " + failure);
  return false;
}

void StepLog::SetTiming(std::chrono::nanoseconds elapsed, std::string figure) {
  m_elapsed = elapsed;
  m_figure = std::move(figure);
}

std::string FormatDuration(std::chrono::nanoseconds elapsed) {
  const double us = static_cast<double>(elapsed.count()) / 1e3;
  char text[32];
  // 850 us stays in microseconds and 1500 us becomes "1.5 ms". Seconds begin only at 10e6 us, so
  // 2.5 s prints as "2500.0 ms".
  if (us < 1000.0) {
    std::snprintf(text, sizeof text, "%.0f us", us);
  } else if (us < 10e6) {
    std::snprintf(text, sizeof text, "%.1f ms", us / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", us / 1e6);
  }
  return text;
}

std::string FormatRate(double bytes, std::chrono::nanoseconds elapsed) {
  // The floor of 1 ns keeps a zero duration from dividing by zero.
  const double seconds = std::max(1e-9, static_cast<double>(elapsed.count()) / 1e9);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB/s", bytes / seconds / (1024.0 * 1024.0));
  return text;
}

}  // namespace wirekit::tool::demo
