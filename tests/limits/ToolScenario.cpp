// `wirekit text listen` in a process short of descriptors: peers connect
// until its accepts fail, then all of them leave; a new peer must still be
// served.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "limits/RawClient.h"
#include "limits/Scenarios.h"

#ifdef WIREKIT_TOOL_PATH

namespace wirekit::test {

namespace {

using Clock = std::chrono::steady_clock;

// The tool as a child of this process, with its stdout and stderr on pipes.
class ToolProcess {
 public:
  explicit ToolProcess(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_out, m_err}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  bool Running() const { return m_pid > 0 && m_out >= 0; }
  // Waits until `what` has appeared on stdout (or stderr) within `limit`.
  bool WaitForOut(const std::string& what, std::chrono::milliseconds limit) {
    return WaitFor(m_out, m_outText, what, limit);
  }
  bool WaitForErr(const std::string& what, std::chrono::milliseconds limit) {
    return WaitFor(m_err, m_errText, what, limit);
  }
  const std::string& ErrText() const { return m_errText; }
  // User and system time of the tool so far.
  std::chrono::milliseconds Cpu() const {
    std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) {
      return std::chrono::milliseconds(-1);
    }
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) {
        utime = std::stoll(field);
      } else if (i == 15) {
        stime = std::stoll(field);
      }
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  static bool WaitFor(int fd, std::string& text, const std::string& what, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    char buffer[4096];
    while (text.find(what) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return false;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        return false;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_outText;
  std::string m_errText;
};

int PortIn(const std::string& text) {
  const std::string mark = "listening on port ";
  const std::size_t at = text.find(mark);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + mark.size());
}

}  // namespace

bool TextToolResumesAfterDescriptorsRunOut(Report& report) {
  // The tool keeps this process's low limit; this process takes its own
  // back, so that its peers alone can run the tool out of descriptors.
  ToolProcess tool({WIREKIT_TOOL_PATH, "text", "listen", "0"});
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (!tool.Running() || !tool.WaitForErr("listening on port ", kSoon) || !tool.WaitForErr("\n", kSoon)) {
    report.Line("the tool did not start listening");
    return false;
  }
  const int port = PortIn(tool.ErrText());
  std::vector<std::unique_ptr<RawClient>> peers;
  constexpr int kMostPeers = 200;
  while (static_cast<int>(peers.size()) < kMostPeers && tool.ErrText().find("accept failed") == std::string::npos) {
    auto peer = std::make_unique<RawClient>();
    if (!peer->Connect(port, 2s)) {
      break;  // the backlog is full too
    }
    peers.push_back(std::move(peer));
    tool.WaitForErr("accept failed", 20ms);  // collects what the tool said meanwhile
  }
  if (!tool.WaitForErr("accept failed", kSoon)) {
    report.Line("the tool's accepts never failed");
    return false;
  }
  report.Line("peers connected until the tool's accepts failed: " + std::to_string(peers.size()));
  const auto before = tool.Cpu();
  std::this_thread::sleep_for(1000ms);  // the span of the measurement, not a wait for anything
  const auto cpu = tool.Cpu() - before;
  report.Line("the tool's processor time in 1 s without descriptors: " + std::to_string(cpu.count()) + " ms");
  peers.clear();  // every peer leaves
  RawClient fresh;
  const bool connected = fresh.Connect(port, kSoon);
  const bool served = connected && fresh.Send(std::string("fresh\0", 6)) && tool.WaitForOut("\tfresh", kSoon);
  report.Line(served      ? "a new peer was served after the others left"
              : connected ? "a new peer connected but its message was never printed"
                          : "a new peer could not even connect: the tool never accepted again");
  return served && cpu < kIdleCpuPerSecond;
}

}  // namespace wirekit::test

#endif  // WIREKIT_TOOL_PATH
