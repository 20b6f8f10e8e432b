// Where the system has no IPv6 (a kernel built or booted without it), an
// IPv6 socket cannot be made: socket(AF_INET6, ...) fails with
// EAFNOSUPPORT. The listeners then fall back to IPv4 alone and serve as
// before, and what needs IPv6 fails with WSAEAFNOSUPPORT. The test makes
// that system on one thread of its own: a seccomp filter on that thread
// (and the threads it starts) answers every IPv6 socket with EAFNOSUPPORT,
// exactly as such a kernel does.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "SocketTestUtil.h"
#include "wirekit/ksocket/KSocketListener.h"
#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/platform/kernel/String.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::test {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;
#endif

// Installs the filter on the calling thread; empty on success, else why not.
std::string RefuseIPv6Sockets() {
  if (kArch == 0) {
    return "no seccomp filter for this architecture";
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return std::string("seccomp refused: ") + std::strerror(errno);
  }
  return "";
}

// Runs `body` on a thread without IPv6; false (and the reason) when such a
// thread could not be had.
bool WithoutIPv6(const std::function<void()>& body, std::string* why) {
  std::thread thread([&] {
    *why = RefuseIPv6Sockets();
    if (why->empty()) {
      body();
    }
  });
  thread.join();
  return why->empty();
}

#define RUN_WITHOUT_IPV6(body)                                       \
  do {                                                               \
    std::string why;                                                 \
    if (!WithoutIPv6(body, &why)) {                                  \
      GTEST_SKIP() << "cannot take IPv6 away from a thread: " << why; \
    }                                                                \
  } while (false)

TEST(NoIPv6, EventListenerFallsBackToIPv4AndServes) {
  RUN_WITHOUT_IPV6([] {
    EXPECT_EQ(INVALID_SOCKET, (wirekit::socket)(AF_INET6, SOCK_STREAM, 0)) << "the filter let IPv6 through";
    CSocket listener;
    ASSERT_TRUE(listener.Create(0)) << "error " << WSAGetLastError();
    ASSERT_TRUE(listener.Listen());
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockNameEx(address, port));
    EXPECT_STREQ("0.0.0.0", address);
    const Fd peer = RawConnect(static_cast<int>(port));
    ASSERT_TRUE(peer.Valid());
    CSocket accepted;
    ASSERT_TRUE(listener.Accept(accepted));
    ASSERT_TRUE(accepted.GetPeerName(address, port));
    EXPECT_STREQ("127.0.0.1", address);
  });
}

TEST(NoIPv6, EventSocketsTellWhatNeedsIPv6) {
  RUN_WITHOUT_IPV6([] {
    int port = 0;
    const Fd raw = RawListen(&port);
    ASSERT_TRUE(raw.Valid());
    CSocket client;
    ASSERT_TRUE(client.Create());
    EXPECT_FALSE(client.Connect("::1", static_cast<UINT>(port)));
    EXPECT_EQ(WSAEAFNOSUPPORT, WSAGetLastError());
    // The same socket still reaches IPv4.
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<UINT>(port))) << "error " << WSAGetLastError();
    CSocket bound;
    EXPECT_FALSE(bound.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "::1"));
    EXPECT_EQ(WSAEAFNOSUPPORT, WSAGetLastError());
  });
}

TEST(NoIPv6, BlockingListenerFallsBackToIPv4AndServes) {
  RUN_WITHOUT_IPV6([] {
    CKSocketListener listener;
    ASSERT_EQ(1, listener.Create(0, nullptr)) << "error " << WSAGetLastError();
    SOCKADDR_IN local{};
    int length = sizeof local;
    ASSERT_EQ(0, getsockname(listener.GetSocket(), reinterpret_cast<SOCKADDR*>(&local), &length));
    const int port = (ntohs)(local.sin_port);
    CKSocketStream v6;
    EXPECT_EQ(0, v6.Create("::1", port, 16));
    EXPECT_EQ(WSAEAFNOSUPPORT, WSAGetLastError());
    CKSocketStream client;
    ASSERT_EQ(1, client.Create("127.0.0.1", port, 16));
    CKSocketStream server;
    ASSERT_EQ(1, server.Create(&listener, 16));
  });
}

}  // namespace
}  // namespace wirekit::test
