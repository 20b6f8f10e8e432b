// The library's load and unload steps. On Linux a shared library learns of
// its load and unload through constructor and destructor functions; a
// thread's start is not announced, so every thread that the layer starts
// runs the per-thread socket-layer start itself.
#include "wirekit/platform/kernel/detail/Instance.h"
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/SocketLayer.h"

namespace {

__attribute__((constructor)) void WirekitLoad() {
  wirekit::detail::StartSocketLayerForThread();
  wirekit::detail::AttachModule();
}

__attribute__((destructor)) void WirekitUnload() { wirekit::detail::DetachModule(); }

}  // namespace
