// PumpUntil: runs the calling thread's message loop (its socket
// notifications and posted messages) until a condition holds or a time
// limit passes. The handlers that can make the condition true call
// WakePump, since GetMessage returns only for a posted message.
//
// Distinct objects: safe. Shared objects: each thread pumps its own loop.
#pragma once

#include <chrono>
#include <functional>

namespace wirekit::tool::demo {

// True when `done` held before `limit` passed (or a WM_QUIT came first:
// false).
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Makes the calling thread's PumpUntil look at its condition again.
void WakePump();

}  // namespace wirekit::tool::demo
