// The first record of a file transfer: what the receiver needs to know
// before the file's bytes come. Sender and receiver share this definition,
// so its layout needs no conversion between them (both run on the same
// kind of machine; a transfer between different ones would spell out the
// byte order).
#pragma once

#include <cstdint>
#include <cstring>

struct FileHeader {
  char magic[8];         // kFileMagic
  std::uint64_t length;  // bytes of the file that follow
};

inline constexpr char kFileMagic[8] = "WKFILE1";

inline bool IsFileHeader(const FileHeader& header) {
  return std::memcmp(header.magic, kFileMagic, sizeof kFileMagic) == 0;
}
