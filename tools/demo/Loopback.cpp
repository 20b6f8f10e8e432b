/*
 * Helpers shared by the demo's steps: a free loopback port, repeatable test data and text made fit
 * for one printed line. They keep no state between calls.
 */
#include "demo/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace wirekit::tool::demo {

int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then tells which port it took. If a call fails, the
  // result stays 0.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<unsigned char> GeneratedBytes(std::size_t size, std::uint32_t seed) {
  std::vector<unsigned char> bytes(size);
  // Xorshift never leaves a state of 0, so a zero seed would yield only zero bytes.
  std::uint32_t state = seed == 0 ? 0x9E3779B9u : seed;
  for (unsigned char& byte : bytes) {
    // xorshift32: cheap, and no two nearby records repeat.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      // Backslashes are doubled below, so a real newline and a typed backslash-n print
      // differently.
      out += "\\n";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace wirekit::tool::demo
