// The TLS transport of a build without it: every request for TLS is
// refused, so that nothing that asked for TLS ever goes out in plain text.
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit {

bool IsTlsAvailable() { return false; }

namespace detail {

namespace {
constexpr const char* kNotBuilt = "this build of wirekit has no TLS transport";
}  // namespace

std::unique_ptr<TlsTransport> MakeDescriptorTransport(int) { return nullptr; }

std::shared_ptr<const TlsConfig> MakeTlsConfig(const TlsSettings&, std::string* error, int* wsaError) {
  *error = kNotBuilt;
  *wsaError = WSAEPROTONOSUPPORT;
  return nullptr;
}

std::unique_ptr<TlsChannel> MakeTlsChannel(std::shared_ptr<const TlsConfig>, TlsChannel::Role, const std::string&,
                                           std::unique_ptr<TlsTransport>, std::string* error, int* wsaError) {
  *error = kNotBuilt;
  *wsaError = WSAEPROTONOSUPPORT;
  return nullptr;
}

}  // namespace detail

}  // namespace wirekit
