// Names that resolve as a test says: the calling thread gets a private
// mount namespace with the test's text bound over /etc/hosts, so that it,
// and the threads it starts afterwards (the library's workers too), read it
// instead of the system's. Needs root's rights (unshare, mount).
//
// Distinct objects: safe. Shared objects: none (it changes the calling
// thread only).
#pragma once

#include <string>
#include <vector>

namespace wirekit::test {

// False (with a failure added) when the system refused.
bool UseHostsFile(const std::string& text);

// The addresses `name` resolves to on the calling thread (after
// UseHostsFile: through its text), in the resolver's order, as numeric text.
std::vector<std::string> ResolvedAddresses(const std::string& name);

}  // namespace wirekit::test
