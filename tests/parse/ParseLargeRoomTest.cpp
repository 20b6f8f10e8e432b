// The memory of long messages: the large blocks that their nodes and name
// tables take are kept for the next long message only up to the stated
// bound, whatever size the lines before had, and a block that comes back
// holds nothing of the message that had it before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "wirekit/parse/Parse.h"
#include "wirekit/parse/detail/LargeBlocks.h"

namespace wirekit::test {
namespace {

// The line of n properties named <prefix><i>, numbers and strings by turns.
std::string LineOf(int n, const std::string& prefix) {
  std::string line = "<bulk";
  for (int i = 0; i < n; ++i) {
    line += " " + prefix + std::to_string(i) + (i % 2 == 0 ? " " + std::to_string(i) : " \"s`s" + std::to_string(i) + "\"");
  }
  return line + ">\n";
}

// Every property of LineOf(n, prefix) read back typed; none of another
// prefix found.
void ExpectHolds(const CParse& parse, int n, const std::string& prefix, const std::string& other) {
  for (int i = 0; i < n; ++i) {
    const CString name((prefix + std::to_string(i)).c_str());
    if (i % 2 == 0) {
      long number = -1;
      ASSERT_EQ(parse.GetProperty(name, number), 1) << i;
      ASSERT_EQ(number, i);
    } else {
      CString text;
      ASSERT_EQ(parse.GetProperty(name, text), 1) << i;
      ASSERT_EQ(text.Str(), "s " + std::to_string(i));
    }
    long absent = 0;
    ASSERT_EQ(parse.GetProperty(CString((other + std::to_string(i)).c_str()), absent), 0) << i;
  }
}

// The bytes the process has mapped and the bytes of them resident.
struct Memory {
  std::size_t nMapped = 0;
  std::size_t nResident = 0;
};

Memory MemoryNow() {
  long nMapped = 0;
  long nResident = 0;
  std::FILE* pFile = std::fopen("/proc/self/statm", "r");
  if (pFile == nullptr) {
    return {};
  }
  const int nRead = std::fscanf(pFile, "%ld %ld", &nMapped, &nResident);
  std::fclose(pFile);
  if (nRead != 2) {
    return {};
  }
  const auto nPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return Memory{static_cast<std::size_t>(nMapped) * nPage, static_cast<std::size_t>(nResident) * nPage};
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kShadowStaysResident = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kShadowStaysResident = true;
#else
constexpr bool kShadowStaysResident = false;
#endif
#else
constexpr bool kShadowStaysResident = false;
#endif

// A line whose nodes and table take several times the bound, then a short
// one: afterwards the process has no more of the long line's memory mapped
// (nor resident) than the bound, with slack for the heap's own pages. The
// text of the line is made before the first count and outlives the last,
// so it is in both.
TEST(ParseLargeRoom, AHugeLineLeavesNoMoreThanTheBoundBehind) {
  constexpr int kProperties = 700000;  // about 70 MB of nodes and 16 MB of table
  constexpr std::size_t kSlack = std::size_t{8} << 20;
  const std::string huge = LineOf(kProperties, "k");
  const std::string small = LineOf(20, "k");
  const Memory before = MemoryNow();
  ASSERT_NE(before.nResident, 0U);
  Memory during;
  {
    CParse parse;
    parse.Decode(huge.c_str());
    long last = 0;
    ASSERT_EQ(parse.GetProperty(CString(("k" + std::to_string(kProperties - 2)).c_str()), last), 1);
    EXPECT_EQ(last, kProperties - 2);
    during = MemoryNow();
  }
  {
    CParse parse;
    parse.Decode(small.c_str());
    ExpectHolds(parse, 20, "k", "m");
  }
  const Memory after = MemoryNow();
  EXPECT_LE(detail::KeptLargeBytes(), detail::kKeptBytes);
  // The long line did take far more than the bound while it was held.
  EXPECT_GT(during.nMapped, before.nMapped + 2 * detail::kKeptBytes);
  EXPECT_LE(after.nMapped, before.nMapped + detail::kKeptBytes + kSlack)
      << "before " << before.nMapped << ", during " << during.nMapped << ", after " << after.nMapped;
  // ThreadSanitizer keeps the shadow of memory given back resident: there
  // only what is mapped tells.
  if (!kShadowStaysResident) {
    EXPECT_GT(during.nResident, before.nResident + 2 * detail::kKeptBytes);
    EXPECT_LE(after.nResident, before.nResident + detail::kKeptBytes + kSlack)
        << "before " << before.nResident << ", during " << during.nResident << ", after " << after.nResident;
  }
}

// Lines of one size after another, each in a new message: the blocks the
// first left behind are taken again (nothing more is kept after the second
// than after the first), and what the new message finds in them is only its
// own line, the name tables made anew over the slots of the message before.
TEST(ParseLargeRoom, BlocksTakenAgainHoldOnlyTheNewLine) {
  constexpr int kProperties = 30000;
  const std::string first = LineOf(kProperties, "a");
  const std::string second = LineOf(kProperties, "b");
  std::size_t nKept = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const bool bFirst = round % 2 == 0;
    {
      CParse parse;
      parse.Decode((bFirst ? first : second).c_str());
      ExpectHolds(parse, kProperties, bFirst ? "a" : "b", bFirst ? "b" : "a");
    }
    if (round == 0) {
      nKept = detail::KeptLargeBytes();
      EXPECT_GT(nKept, 0U);
    } else {
      // A cache that gave its blocks out and took them back is as it was.
      EXPECT_EQ(detail::KeptLargeBytes(), nKept);
    }
  }
}

// Messages filled and dropped on several threads at once share the kept
// blocks; each reads back exactly its own line.
TEST(ParseLargeRoom, ThreadsShareTheKeptBlocks) {
  constexpr int kProperties = 20000;
  constexpr int kThreads = 4;
  std::string lines[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    lines[t] = LineOf(kProperties, "t" + std::to_string(t) + "_");
  }
  std::thread threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads[t] = std::thread([&lines, t] {
      for (int round = 0; round < 3; ++round) {
        CParse parse;
        parse.Decode(lines[t].c_str());
        ExpectHolds(parse, kProperties, "t" + std::to_string(t) + "_", "t" + std::to_string((t + 1) % kThreads) + "_");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_LE(detail::KeptLargeBytes(), detail::kKeptBytes);
}


#if defined(__SANITIZE_ADDRESS__)
// Nodes live inside mapped blocks the address sanitizer knows nothing of;
// a block kept for the next message is poisoned, so a node read after its
// message went is still reported, as freed heap memory would be.
TEST(ParseLargeRoomDeathTest, AKeptBlockReadAfterItWasGivenBackIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const detail::LargeBlock block = detail::TakeLargeBlock(detail::kMinBlock, false);
        static_cast<volatile char*>(block.p)[100] = 'x';
        detail::GiveLargeBlock(block.p, detail::kMinBlock);
        std::fprintf(stderr, "%c", static_cast<volatile char*>(block.p)[100]);
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace wirekit::test
