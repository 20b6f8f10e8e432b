// What every object that takes TLS settings shares: reading them, and
// keeping the reason of its last failure.
#include "wirekit/platform/socket/WinSock.h"
#include "wirekit/platform/socket/detail/TlsChannel.h"

namespace wirekit::detail {

BOOL ReadTlsSettings(const TlsSettings& settings, std::shared_ptr<const TlsConfig>* config, CString* reason) {
  std::string error;
  int code = 0;
  std::shared_ptr<const TlsConfig> made = MakeTlsConfig(settings, &error, &code);
  if (!made) {
    *reason = error.c_str();
    WSASetLastError(code);
    return FALSE;
  }
  *config = std::move(made);
  return TRUE;
}

void TlsFailureNote::Note(const CString& reason) {
  if (reason.IsEmpty()) {
    return;
  }
  std::lock_guard lock(m_mutex);
  m_reason = reason;
}

CString TlsFailureNote::Get() const {
  std::lock_guard lock(m_mutex);
  return m_reason;
}

}  // namespace wirekit::detail
