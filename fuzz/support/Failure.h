// How a harness stops on a fault: one line on stderr that names the target
// and what went wrong, then abort(), which libFuzzer reports as a crash and
// for which it keeps the input. Where a system call or a library call
// failed, the line also gives the reason the call reported, so that a
// failure seen once on a loaded machine says what the machine refused.
//
// Each target names itself once, at namespace scope:
//   const char* const fuzz::kTarget = "net_text_framing";
//
// Distinct objects: safe. Shared objects: safe (nothing is shared but the
// name; a failing thread ends the process).
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wirekit/platform/socket/WinSock.h"

namespace fuzz {

extern const char* const kTarget;

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", kTarget, what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

// For a failed system call: `error` is the errno it left.
[[noreturn]] inline void FailCall(const char* what, int error) {
  std::fprintf(stderr, "%s: %s: %s (errno %d)\n", kTarget, what, std::strerror(error), error);
  std::abort();
}

// `ok` is the system call's success; errno is read at once, before anything
// else can change it.
inline void CheckCall(bool ok, const char* what) {
  if (!ok) {
    FailCall(what, errno);
  }
}

// For a library call that reports through the calling thread's last socket
// error (WSAGetLastError).
inline void CheckLibrary(bool ok, const char* what) {
  if (!ok) {
    const int error = wirekit::WSAGetLastError();
    std::fprintf(stderr, "%s: %s (socket error %d)\n", kTarget, what, error);
    std::abort();
  }
}

}  // namespace fuzz
