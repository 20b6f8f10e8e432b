/*
 * Makes two network namespaces joined by a veth pair, so that tests can act as two hosts on one
 * machine. Make comes first: it creates the namespaces, gives both ends their addresses and probes
 * nftables; the destructor deletes the namespaces. Set-up and packet rules go through the ip and
 * nft tools by way of Run, while RunIn enters a namespace on a thread of its own, which
 * AwaitListener uses to see that host's sockets. ConnectOnce needs no pair: it tries one TCP
 * connect from the namespace its caller is in.
 */
#include "netns/HostPair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/HostsFile.h"
#include "support/Support.h"
#include "tools/ToolProcess.h"

namespace wirekit::test {

namespace {

constexpr std::chrono::seconds kCommandLimit{10};

Host MakeHost(const std::string& ns, const std::string& link, int n) {
  const std::string i = std::to_string(n);
  return Host{ns, link, "10.77.0." + i, "fd77::" + i, "fe80::77:" + i, "10.77.0." + std::to_string(n + 8),
              "fd77::" + std::to_string(n + 8)};
}

}  // namespace

HostPair::HostPair() {
  // The process id keeps the names of test processes running at once apart. Linux allows 15
  // characters for an interface name; "wkta" and a seven-digit id take 11.
  const std::string tag = std::to_string(::getpid());
  m_a = MakeHost("wkt-a-" + tag, "wkta" + tag, 1);
  m_b = MakeHost("wkt-b-" + tag, "wktb" + tag, 2);
}

HostPair::~HostPair() {
  if (m_made) {
    // The pair goes with the first namespace.
    Run({"ip", "netns", "del", m_a.ns});
    Run({"ip", "netns", "del", m_b.ns});
  }
}

// The output is handed over on failure too, with the error stream merged in, so that Make can
// quote it in its reason.
bool HostPair::Run(const std::vector<std::string>& argv, std::string* output) const {
  ToolOptions options;
  options.mergeStderr = true;
  const ToolRun run = RunTool(argv, options, kCommandLimit);
  if (output != nullptr) {
    *output = run.out;
  }
  return run.ended && run.status == 0;
}

// Stops at the first step that fails and returns the reason; an empty string means success.
std::string HostPair::Make() {
  std::string out;
  if (::geteuid() != 0) {
    return "namespaces need root";
  }
  if (!Run({"ip", "netns", "add", m_a.ns}, &out)) {
    return "ip netns does not work here: " + out;
  }
  // Set as soon as one namespace exists, so that the destructor cleans up after a failure in any
  // later step.
  m_made = true;
  if (!Run({"ip", "netns", "add", m_b.ns}, &out)) {
    return "ip netns does not work here: " + out;
  }
  if (!Run({"ip", "link", "add", m_a.link, "netns", m_a.ns, "type", "veth", "peer", "name", m_b.link, "netns", m_b.ns},
           &out)) {
    return "cannot make a veth pair: " + out;
  }
  for (const Host* h : {&m_a, &m_b}) {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", h->ns, "link", "set", "lo", "up"},
        {"ip", "-n", h->ns, "addr", "add", h->v4 + "/24", "dev", h->link},
        {"ip", "-n", h->ns, "addr", "add", h->spareV4 + "/24", "dev", h->link},
        // No duplicate address detection: the addresses are usable at once.
        {"ip", "-n", h->ns, "addr", "add", h->ula + "/64", "dev", h->link, "nodad"},
        {"ip", "-n", h->ns, "addr", "add", h->spareV6 + "/64", "dev", h->link, "nodad"},
        {"ip", "-n", h->ns, "addr", "add", h->linkLocal + "/64", "dev", h->link, "nodad"},
        {"ip", "-n", h->ns, "link", "set", h->link, "up"},
    };
    for (const auto& step : steps) {
      if (!Run(step, &out)) {
        // Items 3 and 4 name the failed action, such as "addr add".
        return "cannot set the link up (" + step[3] + " " + step[4] + "): " + out;
      }
    }
  }
  // Adding and deleting an empty table proves that rules load, and leaves none behind.
  if (!Nft(m_a, "table inet wkprobe { }\ndelete table inet wkprobe\n")) {
    return "nftables does not work in a namespace";
  }
  return "";
}

// setns moves only the calling thread, so a short-lived thread enters the namespace and the caller
// stays where it is. The join lets the task capture the caller's locals by reference. Sockets the
// task opens stay in that namespace after the thread ends.
void HostPair::RunIn(const Host& host, const std::function<void()>& task, const std::string& hostsFile) const {
  std::thread thread([&] {
    const int fd = ::open(("/run/netns/" + host.ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << host.ns << ": " << std::strerror(errno);
      if (fd >= 0) {
        ::close(fd);
      }
      return;
    }
    ::close(fd);
    if (!hostsFile.empty() && !UseHostsFile(hostsFile)) {
      return;
    }
    task();
  });
  thread.join();
}

bool HostPair::Nft(const Host& host, const std::string& ruleset) const {
  const ScratchDir dir;
  const std::string file = dir.File("rules.nft");
  std::string out;
  const bool loaded = WriteFile(file, ruleset) && Run({"ip", "netns", "exec", host.ns, "nft", "-f", file}, &out);
  if (!loaded) {
    ADD_FAILURE() << "nft refused:\n" << ruleset << "\n" << out;
  }
  return loaded;
}

bool HostPair::Cut(const Host& host) const {
  // No rule accepts anything, so the policies drop the host's IPv4 and IPv6 traffic both ways,
  // loopback included, while the link stays up.
  return Nft(host,
             "table inet wkcut {\n"
             "  chain in { type filter hook input priority 0; policy drop; }\n"
             "  chain out { type filter hook output priority 0; policy drop; }\n"
             "}\n");
}

namespace {

// A socket in the listening state on `port` in the calling thread's
// namespace (the thread's own view of /proc: the namespace it entered).
bool ListeningHere(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    while (std::getline(lines, line)) {
      // "sl local_address rem_address st ...": the state 0A is LISTEN.
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // Port 8080 gives ":1F90", which ends a local address such as "0100007F:1F90". Comparing
      // only the last five characters serves both tables, whose addresses differ in width.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool HostPair::AwaitListener(const Host& host, int port) const {
  bool listening = false;
  RunIn(host, [&] { listening = WaitUntil([&] { return ListeningHere(port); }); });
  return listening;
}

long HostPair::Counter(const Host& host, const std::string& table, const std::string& name) const {
  std::string out;
  if (!Run({"ip", "netns", "exec", host.ns, "nft", "list", "counter", "inet", table, name}, &out)) {
    return -1;
  }
  const std::size_t at = out.find("packets ");
  // Skips the eight characters of "packets ", so "packets 12 bytes 720" gives 12.
  return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + 8, nullptr, 10);
}

int ConnectOnce(const std::string& host, int port, int limitMs) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  std::string address = host;
  std::string scope;
  if (const std::size_t percent = host.find('%'); percent != std::string::npos) {
    address = host.substr(0, percent);
    scope = host.substr(percent + 1);
  }
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    // The interface name is looked up in the calling thread's namespace, so a link-local target
    // needs the connecting host's interface.
    v6->sin6_scope_id = scope.empty() ? 0 : ::if_nametoindex(scope.c_str());
    length = sizeof *v6;
  } else {
    return EINVAL;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, limitMs) != 1) {
        error = ETIMEDOUT;
      } else {
        // poll also wakes for a refused connect; SO_ERROR tells the two apart, with 0 for a
        // connection made.
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
  }
  ::close(fd);
  return error;
}

}  // namespace wirekit::test
