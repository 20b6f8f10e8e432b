// The memory of long messages: the large blocks that their nodes and name
// tables take are kept for the next long message as they are only up to the
// stated bound, whatever size the lines before had; the rest is lazily
// freed surplus, taken again by the next long message and unmapped once it
// lay unused for its life; and a block that comes back holds nothing of the
// message that had it before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/Sanitizers.h"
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

// The bytes the process has mapped, the bytes of them resident, and of
// those the ones lazily freed (the kernel takes them whenever it needs
// memory, without writing anything).
struct Memory {
  std::size_t nMapped = 0;
  std::size_t nResident = 0;
  std::size_t nLazyFree = 0;
  std::size_t Held() const { return nResident - nLazyFree; }
};

// The "LazyFree:" line of the process's memory summary, in bytes (0 where
// the kernel gives none).
std::size_t LazyFreeNow() {
  std::FILE* pFile = std::fopen("/proc/self/smaps_rollup", "r");
  if (pFile == nullptr) {
    return 0;
  }
  char line[256];
  std::size_t nKiB = 0;
  while (std::fgets(line, sizeof line, pFile) != nullptr) {
    unsigned long n = 0;
    if (std::sscanf(line, "LazyFree: %lu kB", &n) == 1) {
      nKiB = n;
    }
  }
  std::fclose(pFile);
  return nKiB << 10;
}

// Surplus life shortened for one test, so that it need not wait seconds.
class ShortSurplusLife {
 public:
  explicit ShortSurplusLife(std::chrono::milliseconds life) : m_before(detail::SetSurplusLife(life)) {}
  ~ShortSurplusLife() { detail::SetSurplusLife(m_before); }
  ShortSurplusLife(const ShortSurplusLife&) = delete;
  ShortSurplusLife& operator=(const ShortSurplusLife&) = delete;

 private:
  std::chrono::milliseconds m_before;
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
  return Memory{static_cast<std::size_t>(nMapped) * nPage, static_cast<std::size_t>(nResident) * nPage, LazyFreeNow()};
}

constexpr bool kShadowStaysResident = kThreadSanitizer;

// The address sanitizer's shadow of the blocks that were poisoned while
// kept (one byte for every eight) stays resident after they go.
constexpr std::size_t kShadowScale = kAddressSanitizer ? 8 : 0;

// A line whose nodes and table take several times the bound, then a short
// one: afterwards the process holds no more of the long line's memory than
// the bound (with slack for the heap's own pages), the kernel may take the
// rest at any time, and once the surplus life has passed and the next long
// message uses the kept blocks, no more than the bound is even mapped. The
// text of the line is made before the first count and outlives the last, so
// it is in both.
TEST(ParseLargeRoom, AHugeLineLeavesNoMoreThanTheBoundBehind) {
  constexpr int kProperties = 700000;  // about 70 MB of nodes and 16 MB of table
  constexpr std::size_t kSlack = std::size_t{8} << 20;
  constexpr std::chrono::milliseconds kLife{1500};
  const ShortSurplusLife life(kLife);
  const std::string huge = LineOf(kProperties, "k");
  const std::string small = LineOf(20, "k");
  const std::string longer = LineOf(3000, "m");  // reaches the large blocks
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
  const auto gone = std::chrono::steady_clock::now();
  {
    CParse parse;
    parse.Decode(small.c_str());
    ExpectHolds(parse, 20, "k", "m");
  }
  const Memory after = MemoryNow();
  EXPECT_LE(detail::KeptLargeBytes(), detail::kKeptBytes);
  // What passed the bound is surplus, and the kernel counts it as lazily
  // freed: it may take it back at any time.
  const std::size_t nSurplus = detail::SurplusLargeBytes();
  EXPECT_GT(nSurplus, detail::kKeptBytes);
  EXPECT_LE(nSurplus, detail::kSurplusBytes);
  EXPECT_GE(after.nLazyFree, before.nLazyFree + nSurplus / 2) << "surplus " << nSurplus;
  // The long line did take far more than the bound while it was held.
  EXPECT_GT(during.nMapped, before.nMapped + 2 * detail::kKeptBytes);
  // ThreadSanitizer keeps the shadow of memory given back resident: there
  // only what is mapped tells.
  const std::size_t nShadow = kShadowScale == 0 ? 0 : (during.nResident - before.nResident) / kShadowScale;
  if (!kShadowStaysResident) {
    EXPECT_GT(during.Held(), before.Held() + 2 * detail::kKeptBytes);
    EXPECT_LE(after.Held(), before.Held() + detail::kKeptBytes + kSlack + nShadow)
        << "before " << before.Held() << ", during " << during.Held() << ", after " << after.Held() << " (lazily freed "
        << after.nLazyFree << ")";
  }
  // Once the surplus has lain unused for its life, the next long message
  // finds it gone: no more than the bound stays mapped.
  std::this_thread::sleep_until(gone + kLife + std::chrono::milliseconds(100));
  {
    CParse parse;
    parse.Decode(longer.c_str());
    ExpectHolds(parse, 3000, "m", "k");
  }
  EXPECT_EQ(detail::SurplusLargeBytes(), 0U);
  const Memory later = MemoryNow();
  EXPECT_LE(later.nMapped, before.nMapped + detail::kKeptBytes + kSlack)
      << "before " << before.nMapped << ", during " << during.nMapped << ", later " << later.nMapped;
  if (!kShadowStaysResident) {
    EXPECT_LE(later.nResident, before.nResident + detail::kKeptBytes + kSlack + nShadow)
        << "before " << before.nResident << ", during " << during.nResident << ", later " << later.nResident;
  }
}

// Lines of one size after another, each in a new message: the blocks the
// first left behind are taken again (nothing more is kept after the second
// than after the first), and what the new message finds in them is only its
// own line, the name tables made anew over the slots of the message before.
// At the larger size most blocks come back from the lazily freed surplus.
class ParseLargeRoomSized : public ::testing::TestWithParam<int> {};

TEST_P(ParseLargeRoomSized, BlocksTakenAgainHoldOnlyTheNewLine) {
  const int nProperties = GetParam();
  const std::string first = LineOf(nProperties, "a");
  const std::string second = LineOf(nProperties, "b");
  std::size_t nKept = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const bool bFirst = round % 2 == 0;
    {
      CParse parse;
      parse.Decode((bFirst ? first : second).c_str());
      ExpectHolds(parse, nProperties, bFirst ? "a" : "b", bFirst ? "b" : "a");
    }
    const std::size_t nNow = detail::KeptLargeBytes() + detail::SurplusLargeBytes();
    if (round == 0) {
      nKept = nNow;
      EXPECT_GT(nKept, 0U);
    } else {
      // A cache that gave its blocks out and took them back is as it was.
      EXPECT_EQ(nNow, nKept);
    }
  }
}

// Messages filled and dropped on several threads at once share the kept
// blocks (and at the larger size the surplus); each reads back exactly its
// own line.
TEST_P(ParseLargeRoomSized, ThreadsShareTheKeptBlocks) {
  const int nProperties = GetParam() / 2;
  constexpr int kThreads = 4;
  std::string lines[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    lines[t] = LineOf(nProperties, "t" + std::to_string(t) + "_");
  }
  std::thread threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads[t] = std::thread([&lines, t, nProperties] {
      for (int round = 0; round < 3; ++round) {
        CParse parse;
        parse.Decode(lines[t].c_str());
        ExpectHolds(parse, nProperties, "t" + std::to_string(t) + "_", "t" + std::to_string((t + 1) % kThreads) + "_");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_LE(detail::KeptLargeBytes(), detail::kKeptBytes);
  EXPECT_LE(detail::SurplusLargeBytes(), detail::kSurplusBytes);
}

// 40,000 properties stay within the bound; 400,000 (about 40 MB of nodes
// and 16 MB of table) pass it.
INSTANTIATE_TEST_SUITE_P(Sizes, ParseLargeRoomSized, ::testing::Values(40000, 400000));

#ifdef WIREKIT_TEST_ASAN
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
