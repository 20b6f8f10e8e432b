// Built outside the source tree against the installed package: it must
// find the one public header and link against libwirekit.so alone.
#include <wirekit/wirekit.h>

#include <cstdio>
#include <cstring>

int main() {
  wirekit::CParse message;
  message.SetOperator("login");
  message.SetProperty("user", wirekit::CString("kim lee"));
  message.SetProperty("age", 30L);
  const wirekit::CString line = message.Encode();
  if (std::strcmp(line, "<login user \"kim`slee\" age 30>\n") != 0) {
    std::fprintf(stderr, "consumer: unexpected line %s", static_cast<const char*>(line));
    return 1;
  }

  wirekit::CEvent done;
  wirekit::HANDLE thread = wirekit::CreateThread(
      nullptr, 0, [](wirekit::LPVOID p) -> wirekit::DWORD {
        static_cast<wirekit::CEvent*>(p)->SetEvent();
        return 0;
      },
      &done, 0, nullptr);
  const bool ok = done.Lock(10000) && wirekit::WaitForSingleObject(thread, 10000) == wirekit::WAIT_OBJECT_0;
  wirekit::CloseHandle(thread);
  std::printf("consumer: %s", static_cast<const char*>(line));
  return ok ? 0 : 1;
}
