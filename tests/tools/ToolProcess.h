// The `wirekit` command (or a shell script) run as a user runs it: a child
// process with its standard input from a file, its standard output and
// error read through pipes, and every wait bounded; a child still running
// when its object goes is killed.
//
// Distinct objects: safe. Shared objects: unsafe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace wirekit::test {

// Where the tool under test and the source tree are (set by the build).
std::string ToolPath();
std::string SourceDir();

struct ToolOptions {
  std::string stdinPath = "/dev/null";
  std::string workDir;      // empty: the test's own
  bool mergeStderr = false;  // standard error into the standard output pipe
  std::vector<std::string> env;  // extra NAME=value entries
};

class ToolProcess {
 public:
  ToolProcess() = default;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  // Starts argv[0] (looked up in PATH) with the arguments; false when it
  // could not be started.
  bool Start(const std::vector<std::string>& argv, const ToolOptions& options = {});
  // Reads until standard error (or the merged output) holds `text`, the
  // child has ended, or `limit` passes. True when the text came.
  bool AwaitError(const std::string& text, std::chrono::milliseconds limit);
  void Signal(int signo) const;
  // Waits for the end, reading all output; false when `limit` passed first
  // (the child is then killed).
  bool Wait(std::chrono::milliseconds limit);

  // The exit status as a shell shows it: the exit code, or 128 + the signal
  // that ended the child; -1 while it runs.
  int Status() const { return m_status; }
  const std::string& Out() const { return m_out; }
  const std::string& Err() const { return m_err; }
  // The first number after `prefix` in standard error, or -1.
  long NumberAfter(const std::string& prefix) const;

 private:
  // One round of reading, at most `timeoutMs`; notes the child's end.
  void Pump(int timeoutMs);
  void Reap(bool block);

  pid_t m_pid = -1;
  int m_outFd = -1;
  int m_errFd = -1;
  int m_status = -1;
  std::string m_out;
  std::string m_err;
};

// Runs one command to its end (bounded by `limit`).
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  bool ended = false;
};
ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& options = {},
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// A scratch directory, removed with everything in it by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);

}  // namespace wirekit::test
