// The demo's running order: the debug window first, so that every step is
// written into it; then the four network services; then the check of the
// debug window's text; then the text, the timing lines and the verdict.
#include "demo/Demo.h"

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Command.h"
#include "demo/DebugConsole.h"
#include "demo/Loopback.h"
#include "demo/StepLog.h"
#include "demo/Watchdog.h"
#include "wirekit/platform/window/Window.h"
#include "wirekit/window/Debug.h"

namespace wirekit::tool::demo {

namespace {

using Clock = std::chrono::steady_clock;

// One row of the running order: the heading's two texts and the step to run, which reports through
// the log it is given.
struct Service {
  const char* name;
  const char* classes;
  void (*run)(StepLog& log, const DemoOptions& options);
};

constexpr Service kServices[] = {
    {"property message", "CParse over CNetTextListener + CNetTextNode", &RunTextExchange},
    {"record stream", "CNetStream", &RunRecordStream},
    {"event stream", "CNetStream2", &RunEventStream},
    {"blocking sockets", "CKSocketListener + CKSocketStream", &RunBlockingSockets},
};

constexpr char kDebugService[] = "debug window";

// Step 5: what CDebug wrote must be in the control, line for line.
void CheckDebugWindow(StepLog& log, DebugConsole& console) {
  const Clock::time_point start = Clock::now();
  // Text and line count are taken before the first Say or Check below, because those write further
  // lines into the same console.
  const std::string expected = console.Written();
  const std::size_t lines = console.Lines();
  const std::string text = console.ReadBack();
  long first = 0;
  long last = 0;
  console.Selection(first, last);
  const std::chrono::nanoseconds readBack = Clock::now() - start;
  const std::chrono::nanoseconds textOut = console.TimeInTextOut();

  log.Say("read back " + std::to_string(text.size()) + " characters (WM_GETTEXTLENGTH, WM_GETTEXT)");
  log.Check(GetParent(console.Control()) == console.Frame() && IsWindow(console.Frame()),
            "rich-edit control is a child of the CGenericWnd frame");
  // Length of the common prefix, used only to report where the texts part: "abcd" against "abxd"
  // gives 2. If one text is a prefix of the other, it is the shorter one's length.
  std::size_t same = 0;
  while (same < text.size() && same < expected.size() && text[same] == expected[same]) {
    ++same;
  }
  log.Check(text == expected, "control holds every line that CDebug::TextOut wrote, in order",
            "first difference at character " + std::to_string(same) + " of " + std::to_string(expected.size()));
  // An empty selection at the text's end shows that the next line would be appended rather than
  // replace something.
  log.Check(first == last && last == static_cast<long>(text.size()), "caret stands after the last line",
            "selection " + std::to_string(first) + ".." + std::to_string(last));
  // Nanoseconds to microseconds, then per line: 2,000,000 ns over 40 lines is 2000 us / 40 = 50
  // us. With no lines it stays 0 instead of dividing by zero.
  const double perLine = lines == 0 ? 0.0 : static_cast<double>(textOut.count()) / 1e3 / static_cast<double>(lines);
  char figure[96];
  std::snprintf(figure, sizeof figure, "%zu lines, %.0f us per TextOut from another thread", lines, perLine);
  log.SetTiming(textOut + readBack, figure);
}

void PrintControlText(std::ostream& out, const DebugConsole& console) {
  // Read afresh, so the lines logged by the window's own checks are printed too.
  const std::string text = console.ReadBack();
  out << "\ntext of the debug window (RichEdit20A, read back with WM_GETTEXT):\n";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    out << "  | " << line << '\n';
  }
}

void PrintTimings(std::ostream& out, const std::vector<StepLog>& logs) {
  out << "\ntiming:\n";
  for (const StepLog& log : logs) {
    // The longest service names have 16 characters, so a width of 18 keeps two spaces before the
    // result. The width applies to one item only and is set again for each column, while left and
    // right stay in force until changed.
    out << "  " << std::left << std::setw(18) << log.Service() << std::setw(6) << (log.Ok() ? "ok" : "FAIL")
        << std::right << std::setw(10) << FormatDuration(log.Elapsed()) << "  " << log.Figure() << '\n';
  }
}

// Names the first failure of each failed service and returns the exit code, 0 only when every log
// is Ok. A log that is not Ok but holds no failure text is reported as having checked nothing.
int Verdict(std::ostream& out, const std::vector<StepLog>& logs) {
  int failed = 0;
  int checks = 0;
  for (const StepLog& log : logs) {
    checks += log.Checks();
    if (!log.Ok()) {
      ++failed;
      out << "demo: FAILED: " << log.Service() << ": "
          << (log.FirstFailure().empty() ? "nothing was checked" : log.FirstFailure()) << '\n';
    }
  }
  if (failed == 0) {
    out << "\ndemo: every check held (" << checks << " checks, " << logs.size() << " services)" << std::endl;
    return 0;
  }
  out << "demo: " << failed << " of " << logs.size() << " services failed" << std::endl;
  return kExitFailure;
}

}  // namespace

int RunDemo(std::ostream& out, const DemoOptions& options) {
  const std::chrono::seconds limit(options.limitSeconds);
  Watchdog watchdog;
  out << "wirekit demo: every service once, over " << kLoopback << ", in one process\n";

  DebugConsole console;
  // Kept for later because no log exists yet. If the window fails, the services still run, Write
  // drops their lines, and the last step reports the failure.
  bool consoleUp = false;
  {
    WatchdogScope guard(watchdog, "the debug window", limit);
    consoleUp = console.Start();
  }

  // Declared after the console, which each log is given, so the logs are destroyed first.
  std::vector<StepLog> logs;
  // Room for the four services and the debug window, so that adding a log never moves the earlier
  // ones.
  logs.reserve(std::size(kServices) + 1);
  int index = 0;
  const int total = static_cast<int>(std::size(kServices)) + 1;
  for (const Service& service : kServices) {
    // Flushed, so that the heading is visible even if the service then hangs.
    out << "\n[" << ++index << "/" << total << "] " << service.name << " (" << service.classes << ")" << std::endl;
    logs.emplace_back(out, console, service.name);
    // Lives for one pass of the loop, so each service gets the whole limit to itself.
    WatchdogScope guard(watchdog, std::string("the ") + service.name, limit);
    service.run(logs.back(), options);
  }

  out << "\n[" << total << "/" << total << "] " << kDebugService << " (CDebug into a RichEdit20A child of a CGenericWnd)"
      << std::endl;
  logs.emplace_back(out, console, kDebugService);
  {
    WatchdogScope guard(watchdog, std::string("the ") + kDebugService, limit);
    if (logs.back().Check(consoleUp, "window thread makes the frame and the RichEdit20A control (CreateWindowEx)")) {
      CheckDebugWindow(logs.back(), console);
      PrintControlText(out, console);
    }
    // Still under the guard, since Stop joins the window thread and could block. It comes after
    // the read-back because the control goes with the thread.
    console.Stop();
  }
  PrintTimings(out, logs);
  return Verdict(out, logs);
}

}  // namespace wirekit::tool::demo
