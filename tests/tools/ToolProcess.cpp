/*
 * Runs a child process for tests and collects what it prints. Start spawns the child with two
 * pipes. AwaitError and Wait then loop over Pump, which moves pipe bytes into the output strings
 * and lets Reap record the exit status. A pipe descriptor of -1 means closed and a status of -1
 * means not yet reaped, and the loops decide from these when they are done. Nothing reads in the
 * background, so output and status advance only inside those calls.
 */
#include "tools/ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace wirekit::test {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so with 0.4 ms left it returns 0 and callers treat the limit
// as passed. It never returns a negative value, which poll would take as "wait forever".
int LeftMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::string ToolPath() { return WIREKIT_TOOL; }
std::string SourceDir() { return WIREKIT_SOURCE_DIR; }

// The status check matters because a reaped pid may already belong to another process. The
// blocking Reap after the kill keeps a zombie from staying behind.
ToolProcess::~ToolProcess() {
  if (m_pid > 0 && m_status < 0) {
    ::kill(m_pid, SIGKILL);
    Reap(true);
  }
  CloseFd(m_outFd);
  CloseFd(m_errFd);
}

bool ToolProcess::Start(const std::vector<std::string>& argv, const ToolOptions& options) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return false;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added, so a relative stdinPath is resolved before the
  // change to workDir.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // When merged, the child gets no copy of err[1], so the error pipe reports its end at the first
  // read and m_err stays empty.
  posix_spawn_file_actions_adddup2(&actions, options.mergeStderr ? out[1] : err[1], STDERR_FILENO);
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  // The child starts with default signal handling and nothing blocked,
  // whatever the test's threads have set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  // Built only once env is complete, because growing env could move its strings and leave these
  // pointers dangling.
  std::vector<char*> envp;
  for (const std::string& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  // Stored before rc is checked, so the destructor closes the read ends after a failed spawn too.
  // The write ends are closed above, since a copy held here would keep the pipes from ever
  // reporting their end.
  m_outFd = out[0];
  m_errFd = err[0];
  if (rc != 0) {
    m_pid = -1;
    return false;
  }
  return true;
}

void ToolProcess::Pump(int timeoutMs) {
  // poll skips a negative descriptor and leaves its revents at 0, so a pipe that is already closed
  // needs no special case below.
  pollfd polls[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
  if (m_outFd < 0 && m_errFd < 0) {
    Reap(false);
    // With both pipes closed nothing can wake poll when the child ends, so it naps for at most 10
    // ms between checks.
    if (m_status < 0) {
      ::poll(nullptr, 0, timeoutMs < 10 ? timeoutMs : 10);
    }
    return;
  }
  const int n = ::poll(polls, 2, timeoutMs);
  if (n <= 0) {
    Reap(false);
    return;
  }
  // Pointers to the members, so that CloseFd leaves -1 in the object itself.
  int* fds[2] = {&m_outFd, &m_errFd};
  std::string* sinks[2] = {&m_out, &m_err};
  for (int i = 0; i < 2; ++i) {
    // A hang-up also sets revents. The read then drains what is left, and a later read of 0 bytes
    // closes the pipe.
    if (polls[i].revents == 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      CloseFd(*fds[i]);
    }
  }
  Reap(false);
}

void ToolProcess::Reap(bool block) {
  // waitpid can collect a child only once, so a recorded status is final.
  if (m_pid <= 0 || m_status >= 0) {
    return;
  }
  int raw = 0;
  const pid_t r = ::waitpid(m_pid, &raw, block ? 0 : WNOHANG);
  if (r == m_pid) {
    // An exit code of 3 gives 3, and a child killed by SIGKILL (9) gives 137.
    m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
}

bool ToolProcess::AwaitError(const std::string& text, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  const auto seen = [&] { return m_err.find(text) != std::string::npos || m_out.find(text) != std::string::npos; };
  while (!seen()) {
    // The end of the child is not enough, as its last output may still be in the pipes.
    const bool over = m_status >= 0 && m_outFd < 0 && m_errFd < 0;
    if (over || LeftMs(end) == 0) {
      return false;
    }
    Pump(LeftMs(end));
  }
  return true;
}

void ToolProcess::Signal(int signo) const {
  if (m_pid > 0 && m_status < 0) {
    ::kill(m_pid, signo);
  }
}

// Start must have succeeded first. After a kill at the limit, output still in the pipes is not
// read.
bool ToolProcess::Wait(std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (m_status < 0 || m_outFd >= 0 || m_errFd >= 0) {
    if (LeftMs(end) == 0) {
      if (m_status < 0) {
        ::kill(m_pid, SIGKILL);
        Reap(true);
        return false;
      }
      return true;  // ended; a grandchild may hold the pipes
    }
    Pump(LeftMs(end));
  }
  return true;
}

long ToolProcess::NumberAfter(const std::string& prefix) const {
  const std::size_t at = m_err.find(prefix);
  if (at == std::string::npos) {
    return -1;
  }
  // With the prefix "port " and the text "port 8080, ready", strtol stops at the comma and gives
  // 8080.
  return std::strtol(m_err.c_str() + at + prefix.size(), nullptr, 10);
}

ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& options, std::chrono::milliseconds limit) {
  ToolProcess process;
  ToolRun run;
  if (!process.Start(argv, options)) {
    // The defaults tell of a failed start: status -1 and ended false.
    return run;
  }
  run.ended = process.Wait(limit);
  run.status = process.Status();
  run.out = process.Out();
  run.err = process.Err();
  return run;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wirekit-tools-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. On failure
  // m_path stays empty and the destructor removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) {
    m_path = pattern;
  }
}

ScratchDir::~ScratchDir() {
  if (!m_path.empty()) {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace wirekit::test
