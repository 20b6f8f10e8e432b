// Receives one file over a CNetStream record stream (see sender.cpp).
//
//   filetransfer_receiver PORT OUTPUT [RECORD_SIZE]
//
// Listens on PORT (0: one the system picks; the port is printed) for one
// sender, then writes what it sends to OUTPUT. The
// first record is a FileHeader that says how long the file is; the records
// after it carry the file, the last one padded with zero bytes. A progress
// line is printed for every tenth of the file.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "../Arguments.h"
#include "FileHeader.h"
#include <wirekit/wirekit.h>

using namespace wirekit;

namespace {

using Clock = std::chrono::steady_clock;

// The stream signals nothing, so the receiver looks for records this often.
constexpr DWORD kPollMs = 1;
// How long to wait for the sender to connect and start, and how long a
// started transfer may stall before the receiver gives up.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStallLimit = std::chrono::seconds(10);

void ShowProgress(std::uint64_t done, std::uint64_t total, int& shownTenths) {
  const int tenths = total == 0 ? 10 : static_cast<int>(done * 10 / total);
  if (tenths != shownTenths) {
    shownTenths = tenths;
    std::printf("received %llu of %llu bytes (%d%%)\n", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total), tenths * 10);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "PORT OUTPUT [RECORD_SIZE]   (PORT 0: one the system picks; RECORD_SIZE 16..16777216, default 4096)";
  if (example::WantsHelp(argc, argv, kUsage)) {
    return 0;
  }
  long port = 0;
  long size = 4096;
  if (argc < 3 || argc > 4) {
    return example::WrongArguments(argv, kUsage, "wrong number of arguments");
  }
  if (!example::ReadNumber(argv[1], 0, 65535, &port)) {
    return example::WrongArguments(argv, kUsage, "PORT must be a number from 0 to 65535");
  }
  if (argc > 3 && !example::ReadNumber(argv[3], static_cast<long>(sizeof(FileHeader)), 1L << 24, &size)) {
    return example::WrongArguments(argv, kUsage, "RECORD_SIZE must be a number from 16 to 16777216");
  }
  const int recordSize = static_cast<int>(size);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }

  // The receiving end (bSender FALSE) listens. With a time-out of 0,
  // CreateServer returns at once and its worker goes on waiting for the
  // sender; the state tells whether the port could be opened.
  CNetStream stream;
  stream.CreateServer(static_cast<int>(port), recordSize, 0, FALSE);
  while (stream.GetState() == NetStreamState::kStarting) {
    Sleep(kPollMs);
  }
  if (stream.GetState() == NetStreamState::kIdle || stream.GetState() == NetStreamState::kEmpty) {
    if (stream.GetStartError() == WSAEADDRINUSE) {
      std::fprintf(stderr, "cannot listen on port %ld: the port is in use\n", port);
    } else {
      std::fprintf(stderr, "cannot listen on port %ld (error %d)\n", port, stream.GetStartError());
    }
    return 1;
  }
  std::printf("listening on port %d\n", stream.GetLocalPort());
  std::fflush(stdout);

  std::vector<char> record(static_cast<std::size_t>(recordSize));
  bool haveHeader = false;
  std::uint64_t length = 0;
  std::uint64_t written = 0;
  int shownTenths = -1;
  Clock::time_point lastRecord = Clock::now();
  while (!haveHeader || written < length) {
    if (stream.Receive(record.data(), recordSize) != recordSize) {
      if (Clock::now() - lastRecord > (haveHeader ? kStallLimit : kStartLimit)) {
        std::fprintf(stderr, "the sender stopped after %llu of %llu bytes\n",
                     static_cast<unsigned long long>(written), static_cast<unsigned long long>(length));
        return 1;
      }
      Sleep(kPollMs);
      continue;
    }
    lastRecord = Clock::now();
    if (!haveHeader) {
      FileHeader header{};
      std::memcpy(&header, record.data(), sizeof header);
      if (!IsFileHeader(header)) {
        std::fprintf(stderr, "the first record is not a file header\n");
        return 1;
      }
      haveHeader = true;
      length = header.length;
      std::printf("receiving %llu bytes\n", static_cast<unsigned long long>(length));
    } else {
      // Records are always whole; only the end of the file is padded.
      const std::uint64_t take = std::min<std::uint64_t>(length - written, record.size());
      out.write(record.data(), static_cast<std::streamsize>(take));
      written += take;
    }
    ShowProgress(written, length, shownTenths);
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("done: %s\n", argv[2]);
  return 0;  // the stream's destructor stops its worker
}
