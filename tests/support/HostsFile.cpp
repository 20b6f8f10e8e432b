#include "support/HostsFile.h"

#include <sched.h>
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
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const bool bound = written && ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  if (!bound) {
    ADD_FAILURE() << "cannot put the hosts file in place: " << std::strerror(errno);
  }
  ::unlink(path);  // the bind holds the file
  return bound;
}

}  // namespace wirekit::test
