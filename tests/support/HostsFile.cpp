/*
 * Gives the calling thread its own view of name resolution by bind-mounting a temporary file over
 * /etc/hosts, and reads results back through the system resolver. The steps depend on each other:
 * the mount namespace is split off first, then made private, and only then is the file mounted. A
 * failure after the first step does not return the thread to its old namespace.
 */
#include "support/HostsFile.h"

#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace wirekit::test {

bool UseHostsFile(const std::string& text) {
  if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
    ADD_FAILURE() << "unshare of the mount namespace: " << std::strerror(errno);
    return false;
  }
  // Nothing mounted here may show outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ADD_FAILURE() << "making mounts private: " << std::strerror(errno);
    return false;
  }
  char path[] = "/tmp/wk-hosts-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "cannot make a hosts file: " << std::strerror(errno);
    return false;
  }
  // A short write counts as a failure, so a truncated hosts file is not mounted.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const bool bound = written && ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  if (!bound) {
    ADD_FAILURE() << "cannot put the hosts file in place: " << std::strerror(errno);
  }
  ::unlink(path);  // the bind holds the file
  return bound;
}

std::vector<std::string> ResolvedAddresses(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without one socket type the resolver may list the same address once each for stream, datagram
  // and raw.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return out;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace wirekit::test
