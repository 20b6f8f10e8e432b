// Work a library thread does as it ends, before its end is reported. A
// layer above the kernel that keeps state per thread (TLS keeps a random
// generator and an error queue per thread) frees it here, so that whoever
// waited for the thread's end finds that state gone. Left to the thread's
// own exit it would be freed after the wait returned, and a process that
// exits right then tears the layer's globals down first: the thread's
// state is then lost for good.
//
// Distinct objects: not applicable. Shared objects: both functions are
// safe from any thread.
#pragma once

namespace wirekit::detail {

using ThreadEndHook = void (*)();

// Sets the one hook; a later call replaces it.
void SetThreadEndHook(ThreadEndHook hook);
// Runs the hook on the calling thread, if one is set.
void RunThreadEndHook();

}  // namespace wirekit::detail
