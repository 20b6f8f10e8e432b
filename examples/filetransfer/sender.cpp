// Sends one file over a CNetStream record stream.
//
//   filetransfer_sender HOST PORT INPUT [RECORD_SIZE]
//
// Connects to a receiver (receiver.cpp) and sends it a FileHeader record
// with the file's length, then the file in records of RECORD_SIZE bytes
// (default 4096; both ends must use the same size). The stream answers
// every record with a token before the next one leaves, so "answered"
// means "in the receiver's queue": the progress line counts those, and the
// sender ends once the last record has been answered.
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

constexpr DWORD kPollMs = 1;
// Records queued ahead of the answers: enough that the stream never waits
// for this program, few enough that a large file is not held in memory.
constexpr int kWindow = 256;
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kStallLimit = std::chrono::seconds(10);

void ShowProgress(std::uint64_t done, std::uint64_t total, int& shownTenths) {
  const int tenths = total == 0 ? 10 : static_cast<int>(done * 10 / total);
  if (tenths != shownTenths) {
    shownTenths = tenths;
    std::printf("sent %llu of %llu bytes (%d%%)\n", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total), tenths * 10);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "HOST PORT INPUT [RECORD_SIZE]   (RECORD_SIZE 16..16777216, default 4096; as the receiver's)";
  if (example::WantsHelp(argc, argv, kUsage)) {
    return 0;
  }
  long port = 0;
  long size = 4096;
  if (argc < 4 || argc > 5) {
    return example::WrongArguments(argv, kUsage, "wrong number of arguments");
  }
  if (!example::ReadNumber(argv[2], 1, 65535, &port)) {
    return example::WrongArguments(argv, kUsage, "PORT must be a number from 1 to 65535");
  }
  if (argc > 4 && !example::ReadNumber(argv[4], static_cast<long>(sizeof(FileHeader)), 1L << 24, &size)) {
    return example::WrongArguments(argv, kUsage, "RECORD_SIZE must be a number from 16 to 16777216");
  }
  const int recordSize = static_cast<int>(size);
  std::ifstream in(argv[3], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  const auto length = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);

  // The sending end (bSender TRUE) connects. CreateClient only starts the
  // worker; the state shows when the connection is there.
  CNetStream stream;
  if (!stream.CreateClient(argv[1], static_cast<int>(port), recordSize, TRUE)) {
    std::fprintf(stderr, "cannot start the stream\n");
    return 1;
  }
  const Clock::time_point connectStart = Clock::now();
  while (stream.GetState() != NetStreamState::kConnected && stream.GetState() != NetStreamState::kIdle &&
         Clock::now() - connectStart < kConnectLimit) {
    Sleep(kPollMs);
  }
  if (stream.GetState() != NetStreamState::kConnected) {
    std::fprintf(stderr, "cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }

  FileHeader header{};
  std::memcpy(header.magic, kFileMagic, sizeof kFileMagic);
  header.length = length;
  if (!stream.Send(&header, sizeof header)) {  // zero-padded to the record size
    std::fprintf(stderr, "cannot queue the header\n");
    return 1;
  }
  std::printf("sending %s: %llu bytes in records of %d bytes\n", argv[3], static_cast<unsigned long long>(length),
              recordSize);

  std::vector<char> record(static_cast<std::size_t>(recordSize));
  const std::uint64_t records = (length + record.size() - 1) / record.size();
  std::uint64_t queued = 0;  // file records handed to Send
  int shownTenths = -1;
  Clock::time_point lastProgress = Clock::now();
  std::uint64_t lastAnswered = 0;
  for (;;) {
    // Queue more while the window has room.
    while (queued < records && stream.GetUnansweredCount() < kWindow) {
      in.read(record.data(), static_cast<std::streamsize>(record.size()));
      const auto got = static_cast<int>(in.gcount());
      if (got <= 0 || !stream.Send(record.data(), got)) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
      }
      ++queued;
    }
    // The header counts as one of the records sent; "answered" ones have
    // reached the receiver.
    const std::uint64_t answered = queued + 1 - static_cast<std::uint64_t>(stream.GetUnansweredCount());
    const std::uint64_t fileAnswered = answered == 0 ? 0 : answered - 1;
    ShowProgress(std::min(length, fileAnswered * record.size()), length, shownTenths);
    if (queued == records && stream.GetUnansweredCount() == 0) {
      break;
    }
    if (answered != lastAnswered) {
      lastAnswered = answered;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > kStallLimit) {
      std::fprintf(stderr, "the receiver stopped answering\n");
      return 1;
    }
    Sleep(kPollMs);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  std::printf("done: %s, %.2f s, %.1f MiB/s\n", argv[3], seconds,
              static_cast<double>(length) / seconds / (1024.0 * 1024.0));
  return 0;
}
