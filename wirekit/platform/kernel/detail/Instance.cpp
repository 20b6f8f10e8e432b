#include "wirekit/platform/kernel/detail/Instance.h"

#include <atomic>

#include "wirekit/platform/kernel/WinThread.h"
#include "wirekit/platform/kernel/detail/KernelObject.h"

namespace wirekit {

namespace {
// The instance handle names the library itself: the address of an object
// of its own, unique in the process.
char g_moduleTag;
std::atomic<bool> g_attached{false};
}  // namespace

HINSTANCE AfxGetInstanceHandle() { return reinterpret_cast<HINSTANCE>(&g_moduleTag); }

namespace detail {

bool AttachModule() {
  g_attached.store(true);
  return true;
}

void DetachModule() {
  g_attached.store(false);
  ReapFinishedThreads();
}

}  // namespace detail
}  // namespace wirekit
