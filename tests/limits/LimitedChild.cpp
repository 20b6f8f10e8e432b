#include "limits/LimitedChild.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <thread>

#include "support/Support.h"
#include "wirekit/platform/kernel/detail/KernelObject.h"

namespace wirekit::test {

namespace {

using Clock = std::chrono::steady_clock;

// Exit status of a child whose scenario failed, and of one that could not
// even set its limit.
constexpr int kFailed = 1;
constexpr int kNoLimit = 2;

// Calls that overran their time: they cannot be joined, and the child ends
// with _exit, so these threads end with it.
std::vector<std::thread>& Stuck() {
  static std::vector<std::thread> threads;
  return threads;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void ChildMain(int fd, rlim_t limit, const std::function<bool(Report&)>& scenario) {
  Report report(fd);
  rlimit current{};
  ::getrlimit(RLIMIT_NOFILE, &current);
  const rlimit lowered{limit, current.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
    report.Line("cannot lower the open-file limit");
    ::_exit(kNoLimit);
  }
  // A thread started and joined first: a sanitizer's runtime may start a
  // thread of its own at the first thread start after a fork, which the
  // cases must not count as one that they left behind.
  std::thread([] {}).join();
  const bool passed = scenario(report);
  if (passed) {
    // A worker that released itself on its own way out is parked for a
    // join that static teardown would do; _exit skips that, and a thread
    // checker would count the parked thread as one the case left behind.
    detail::JoinEndingThreads();
  }
  // _exit: threads that the scenario could not end (the very faults this
  // looks for) must not keep the child alive, nor run static teardown.
  ::_exit(passed ? 0 : kFailed);
}

std::string Describe(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

}  // namespace

void Report::Line(const std::string& text) {
  std::lock_guard lock(m_mutex);
  WriteAll(m_fd, text + "\n");
}

ChildOutcome RunLimited(rlim_t limit, const std::function<bool(Report&)>& scenario, std::chrono::seconds watchdog) {
  ChildOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.how = "no pipe";
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    outcome.how = "no fork";
    return outcome;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ChildMain(fds[1], limit, scenario);
  }
  ::close(fds[1]);
  const Clock::time_point deadline = Clock::now() + watchdog;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      outcome.finished = true;  // the child closed the pipe: it has ended
      break;
    }
    outcome.report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (!outcome.finished) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    outcome.how = "killed by the watchdog after " + std::to_string(watchdog.count()) + " s";
    return outcome;
  }
  ::waitpid(pid, &status, 0);
  outcome.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.how = Describe(status);
  return outcome;
}

int DescriptorFill::TakeAll() {
  int taken = 0;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return taken;
    }
    m_fds.push_back(fd);
    ++taken;
  }
}

void DescriptorFill::Leave(int count) {
  for (; count > 0 && !m_fds.empty(); --count) {
    ::close(m_fds.back());
    m_fds.pop_back();
  }
}

void DescriptorFill::Release() { Leave(static_cast<int>(m_fds.size())); }

std::chrono::milliseconds CpuOver(std::chrono::milliseconds span) {
  const auto before = ProcessCpuTime();
  // The span is the measurement, not a wait for anything.
  std::this_thread::sleep_for(span);
  return std::chrono::duration_cast<std::chrono::milliseconds>(ProcessCpuTime() - before);
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') {
        ++count;
      }
    }
    ::closedir(dir);
  }
  return count;
}

bool FinishesWithin(const std::function<void()>& call, std::chrono::milliseconds limit) {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread thread([state, call] {
    call();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->changed.notify_all();
  });
  std::unique_lock lock(state->mutex);
  if (!state->changed.wait_for(lock, limit, [&] { return state->done; })) {
    lock.unlock();
    Stuck().push_back(std::move(thread));
    return false;
  }
  lock.unlock();
  thread.join();
  return true;
}

}  // namespace wirekit::test
