// StepLog: what one step of the demo says and found. Every line goes to the
// demo's output and, through the debug console, into the rich-edit control;
// every check is recorded, and the first failed one names the step's fault.
//
// Ownership: the log refers to the output and the console, which its
// caller keeps alive; it owns only its text.
//
// Distinct objects: safe. Shared objects: unsafe (the demo thread only).
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

namespace wirekit::tool::demo {

class DebugConsole;

class StepLog {
 public:
  StepLog(std::ostream& out, DebugConsole& console, std::string service);

  // A line of narration.
  void Say(const std::string& line);
  // Records one promise of the service: "ok" or "FAIL" and what was
  // checked, plus `detail` on failure. Returns `held`.
  bool Check(bool held, const std::string& what, const std::string& detail = {});

  // The step's timing line: how long its work took and a figure for it.
  void SetTiming(std::chrono::nanoseconds elapsed, std::string figure);

  const std::string& Service() const { return m_service; }
  bool Ok() const { return m_checks > 0 && m_failed == 0; }
  int Checks() const { return m_checks; }
  // The first check that failed, with its detail; empty when none did.
  const std::string& FirstFailure() const { return m_firstFailure; }
  std::chrono::nanoseconds Elapsed() const { return m_elapsed; }
  const std::string& Figure() const { return m_figure; }

 private:
  std::ostream& m_out;
  DebugConsole& m_console;
  std::string m_service;
  int m_checks = 0;
  int m_failed = 0;
  std::string m_firstFailure;
  std::chrono::nanoseconds m_elapsed{0};
  std::string m_figure;
};

// "12.3 ms", "850 us": a duration as a reader takes it in.
std::string FormatDuration(std::chrono::nanoseconds elapsed);
// Bytes per second as "MiB/s".
std::string FormatRate(double bytes, std::chrono::nanoseconds elapsed);

}  // namespace wirekit::tool::demo
