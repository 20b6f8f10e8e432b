// Runs a scenario in a child process that is short of descriptors: the
// child lowers its own soft RLIMIT_NOFILE, runs the scenario and reports
// through a pipe (one line at a time, so that a hung child still shows how
// far it got) and its exit status. A watchdog in the parent kills a child
// that overruns its time.
//
// Inside the child, DescriptorFill takes every descriptor that is left, so
// that the next creation fails with EMFILE, and gives back as many as a
// case asks for.
//
// Distinct objects: safe. Shared objects: unsafe (Report may be written
// from several threads of the child; each line goes out whole).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace wirekit::test {

// What a scenario tells the parent. Each Line is written at once.
class Report {
 public:
  explicit Report(int fd) : m_fd(fd) {}
  void Line(const std::string& text);

 private:
  std::mutex m_mutex;
  int m_fd;
};

struct ChildOutcome {
  bool finished = false;  // ended by itself within the watchdog's time
  bool passed = false;    // exited with status 0
  std::string how;        // exit status or signal, for the failure message
  std::string report;     // every line the child wrote
};

// Forks; the child sets its soft open-file limit to `limit`, runs
// `scenario` and exits 0 when it returned true. The parent waits at most
// `watchdog`, then kills the child.
ChildOutcome RunLimited(rlim_t limit, const std::function<bool(Report&)>& scenario,
                        std::chrono::seconds watchdog);

// Holds every descriptor the process may still open (copies of /dev/null).
class DescriptorFill {
 public:
  DescriptorFill() = default;
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;
  ~DescriptorFill() { Release(); }

  // Takes every descriptor that is left; the count taken.
  int TakeAll();
  // Gives `count` of them back (fewer if it holds fewer).
  void Leave(int count);
  void Release();

 private:
  std::vector<int> m_fds;
};

// Processor time of the whole process over `span` of wall time.
std::chrono::milliseconds CpuOver(std::chrono::milliseconds span);
// Number of threads of this process (needs a descriptor for a moment).
int ThreadCount();

// Runs `call` on a thread of its own and waits at most `limit` for it.
// False on time-out; the call is then still running, and the child must
// end without waiting for it (it reports and exits).
bool FinishesWithin(const std::function<void()>& call, std::chrono::milliseconds limit);

}  // namespace wirekit::test
