// Names that resolve as a test says: the calling thread gets a private
// mount namespace with the test's text bound over /etc/hosts, so that it,
// and the threads it starts afterwards (the library's workers too), read it
// instead of the system's. Needs root's rights (unshare, mount).
//
// Distinct objects: safe. Shared objects: none (it changes the calling
// thread only).
#pragma once

#include <string>

namespace wirekit::test {

// False (with a failure added) when the system refused.
bool UseHostsFile(const std::string& text);

}  // namespace wirekit::test
