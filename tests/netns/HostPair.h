// Two hosts on one link, for the tests that a loopback cannot carry (a link
// that goes dead without a word, an address that swallows handshakes, an
// address that is not the loopback): two network namespaces joined by a
// veth pair, each end with an IPv4 address, an IPv6 unique local address
// and an IPv6 link-local one, and nftables to drop what a test says.
// Made with the `ip` and `nft` commands (the rights to run them are root's);
// everything is removed by the destructor.
//
// Code runs on a host through RunIn: a thread of its own that enters the
// host's namespace first, so that every socket it makes, and every thread
// it starts (the library's workers too), belong to that host.
//
// Distinct objects: safe. Shared objects: unsafe (one test's thread).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wirekit::test {

struct Host {
  std::string ns;         // the namespace's name (under /run/netns)
  std::string link;       // its end of the veth pair
  std::string v4;         // 10.77.0.1 or .2 (/24)
  std::string ula;        // fd77::1 or ::2 (/64)
  std::string linkLocal;  // fe80::77:1 or :2 (/64), without its scope
  // A further IPv4 and IPv6 address of the host, for what a test drops.
  std::string spareV4;
  std::string spareV6;
  std::string LinkLocalScoped() const { return linkLocal + "%" + link; }
};

class HostPair {
 public:
  HostPair();
  HostPair(const HostPair&) = delete;
  HostPair& operator=(const HostPair&) = delete;
  ~HostPair();

  // Makes both hosts and the link; empty when done, otherwise why not (for
  // the line of a skipped test: not root, no `ip`, no nftables, ...).
  std::string Make();

  const Host& A() const { return m_a; }
  const Host& B() const { return m_b; }

  // Runs `task` on a new thread inside the host's namespace and waits for
  // it. With `hostsFile` (the text of an /etc/hosts), that thread and the
  // threads it starts read it instead of the system's.
  void RunIn(const Host& host, const std::function<void()>& task, const std::string& hostsFile = "") const;

  // Loads an nftables ruleset into the host. False when nft refused it.
  bool Nft(const Host& host, const std::string& ruleset) const;
  // Everything into and out of `host` is dropped from now on: its peer
  // hears nothing more, not even a reset or a close.
  bool Cut(const Host& host) const;
  // Waits (bounded) until something listens on `port` in `host`; false
  // when nothing did.
  bool AwaitListener(const Host& host, int port) const;
  // The count of the named nftables counter of `host`, or -1.
  long Counter(const Host& host, const std::string& table, const std::string& name) const;

 private:
  // Runs a command to its end (bounded); true when it exited with 0.
  bool Run(const std::vector<std::string>& argv, std::string* output = nullptr) const;

  Host m_a;
  Host m_b;
  bool m_made = false;
};

// One connect attempt from the calling thread's namespace, without retries:
// 0 when it connected within `limitMs`, else the errno that ended it
// (ETIMEDOUT when the limit ran out first).
int ConnectOnce(const std::string& host, int port, int limitMs);

}  // namespace wirekit::test
