/*
 * Keeps one process-wide hook in an atomic pointer, so threads can set and run it without a lock.
 */
#include "wirekit/platform/kernel/detail/ThreadEnd.h"

#include <atomic>

namespace wirekit::detail {

namespace {

std::atomic<ThreadEndHook> g_threadEndHook{nullptr};

}  // namespace

void SetThreadEndHook(ThreadEndHook hook) { g_threadEndHook.store(hook, std::memory_order_release); }

void RunThreadEndHook() {
  // A single load serves both test and call, so a concurrent reset to null cannot slip between
  // them.
  if (const ThreadEndHook hook = g_threadEndHook.load(std::memory_order_acquire); hook != nullptr) {
    hook();
  }
}

}  // namespace wirekit::detail
