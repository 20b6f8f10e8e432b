/*
 * Rethrows the exception that RunCallback caught to learn its text, prints that to stderr and
 * terminates the process.
 */
#include "wirekit/platform/kernel/detail/Callback.h"

#include <cstdio>
#include <exception>

namespace wirekit::detail {

void CallbackThrew() noexcept {
  const char* what = "an exception of unknown type";
  try {
    throw;
  } catch (const std::exception& e) {
    // The caller's handler still holds the exception, so this text outlives the inner catch.
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "wirekit: a callback threw (%s); callbacks must not throw, the process ends\n", what);
  std::fflush(stderr);
  std::terminate();
}

}  // namespace wirekit::detail
