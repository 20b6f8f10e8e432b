// Internal: the one way the library runs application code (callbacks,
// virtual notices, window procedures, message-map handlers).
//
// The rule for every callback of every service: a callback must not throw.
// An exception that leaves one is not carried through the library, whose
// loops, gates and counters would be left half-way (a text node that went
// silent for good, a worker that could no longer be ended); the process
// ends instead, at the callback's edge, with a line on stderr that names the
// exception, then std::terminate.
//
// Distinct objects: safe. Shared objects: safe (no state).
#pragma once

#include <utility>

namespace wirekit::detail {

// Reports the exception being handled and ends the process.
[[noreturn]] void CallbackThrew() noexcept;

template <class F>
decltype(auto) RunCallback(F&& callback) noexcept {
  try {
    return std::forward<F>(callback)();
  } catch (...) {
    CallbackThrew();
  }
}

}  // namespace wirekit::detail
