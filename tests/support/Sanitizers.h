// Which sanitizer a test binary is built with, for the few tests whose
// expectations a sanitizer changes: the memory its shadow keeps resident,
// the races it reports by design, the poison it checks. g++ says so with
// __SANITIZE_*__, clang with __has_feature. The macros serve #if (a case
// that cannot even be compiled without the sanitizer); the constants serve
// everything else, so that every case still compiles in every build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define WIREKIT_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WIREKIT_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define WIREKIT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WIREKIT_TEST_ASAN 1
#endif
#endif

namespace wirekit::test {

#ifdef WIREKIT_TEST_TSAN
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#ifdef WIREKIT_TEST_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace wirekit::test
