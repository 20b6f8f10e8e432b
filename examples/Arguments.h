// The argument checks of the example programs: every program prints its
// usage line for --help (on standard output, exit code 0) and for wrong
// arguments (on standard error, with what is wrong, exit code 2), before
// it opens anything.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace example {

// True when the first argument asks for help; the usage has been printed.
inline bool WantsHelp(int argc, char** argv, const char* usage) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: %s %s\n", argv[0], usage);
    return true;
  }
  return false;
}

// Prints what is wrong and the usage; the exit code for it.
inline int WrongArguments(char** argv, const char* usage, const char* what) {
  std::fprintf(stderr, "%s: %s\nusage: %s %s\n", argv[0], what, argv[0], usage);
  return 2;
}

// A whole number in [low, high]; false for anything else.
inline bool ReadNumber(const char* text, long low, long high, long* value) {
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || n < low || n > high) {
    return false;
  }
  *value = n;
  return true;
}

}  // namespace example
