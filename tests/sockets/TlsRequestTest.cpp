// What a request for TLS comes to in either build: with the transport, the
// settings' files are read at once (a missing one is named); without it,
// every request fails with WSAEPROTONOSUPPORT, so that nothing that asked
// for TLS ever goes out in plain text.
#include <gtest/gtest.h>

#include "wirekit/ksocket/KSocketStream.h"
#include "wirekit/netstream/NetStream.h"
#include "wirekit/platform/socket/AsyncSocket.h"
#include "wirekit/platform/socket/WinSock.h"

namespace wirekit::test {
namespace {

TEST(TlsRequest, IsRefusedAsTheBuildSays) {
  TlsSettings settings;
  settings.strTrustedCa = "/nonexistent/ca.pem";
  const int expected = IsTlsAvailable() ? WSAETLSFAILED : WSAEPROTONOSUPPORT;

  CSocket socket;
  EXPECT_FALSE(socket.SetTls(settings));
  EXPECT_EQ(WSAGetLastError(), expected);
  EXPECT_FALSE(socket.GetTlsError().IsEmpty());
  EXPECT_FALSE(socket.IsTls());

  CNetStream stream;
  EXPECT_FALSE(stream.SetTls(settings));
  EXPECT_EQ(WSAGetLastError(), expected);

  CKSocketStream blocking;
  EXPECT_FALSE(blocking.SetTls(settings));
  EXPECT_EQ(WSAGetLastError(), expected);

  const SOCKET s = wirekit::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(SetSocketTls(s, &settings, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), expected);
  if (IsTlsAvailable()) {
    EXPECT_NE(GetLastTlsError().Find("/nonexistent/ca.pem"), -1) << GetLastTlsError().GetString();
  }
  closesocket(s);
}

}  // namespace
}  // namespace wirekit::test
