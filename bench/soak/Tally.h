// What the soak run has seen, per service: sessions, units moved intact,
// faults injected, and every loss, corruption or duplicate among the units
// a receiver took. Also the units themselves: each carries its session and
// sequence number, so that a unit out of place is recognised.
//
// Distinct objects: safe. Shared objects: safe (atomic counters).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace wirekit::soak {

enum class Fault : int { kNone, kStall, kDisconnect, kReset, kStallThenReset, kDestroySender, kDestroyReceiver, kCount };

inline const char* NameOf(Fault fault) {
  static const char* const names[] = {"none", "stall", "disconnect", "reset", "stall+reset", "sender-destroyed",
                                      "receiver-destroyed"};
  return names[static_cast<int>(fault)];
}

struct Tally {
  const char* name = "";
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> setupFailures{0};  // a session that never connected (not a loss)
  std::atomic<std::uint64_t> moved{0};          // units a receiver took, intact and in order
  std::array<std::atomic<std::uint64_t>, static_cast<int>(Fault::kCount)> faults{};
  std::atomic<std::uint64_t> lost{0};        // a unit missing between two that came
  std::atomic<std::uint64_t> corrupt{0};     // a unit (or bytes) unlike anything sent
  std::atomic<std::uint64_t> duplicated{0};  // a unit that came twice
  std::atomic<std::uint64_t> stuck{0};       // a connection that never moved again after a stall
  std::atomic<std::uint64_t> slowDestroys{0};
  std::atomic<std::uint64_t> maxDestroyMs{0};

  std::uint64_t Failures() const { return lost + corrupt + duplicated + stuck; }

  void Destroyed(std::uint64_t ms) {
    if (ms >= 1000) {
      ++slowDestroys;
    }
    std::uint64_t seen = maxDestroyMs.load();
    while (ms > seen && !maxDestroyMs.compare_exchange_weak(seen, ms)) {
    }
  }

  void Print(std::FILE* out) const {
    std::string faultList;
    std::uint64_t injected = 0;
    for (int i = 1; i < static_cast<int>(Fault::kCount); ++i) {
      injected += faults[static_cast<std::size_t>(i)];
      faultList += std::string(i > 1 ? ", " : "") + NameOf(static_cast<Fault>(i)) + " " +
                   std::to_string(faults[static_cast<std::size_t>(i)].load());
    }
    std::fprintf(out,
                 "  %-15s sessions %llu (not connected %llu), moved %llu, faults %llu (%s); lost %llu, corrupt %llu, "
                 "duplicated %llu, stuck %llu; destroy max %llu ms, over 1 s %llu\n",
                 name, static_cast<unsigned long long>(sessions.load()),
                 static_cast<unsigned long long>(setupFailures.load()), static_cast<unsigned long long>(moved.load()),
                 static_cast<unsigned long long>(injected), faultList.c_str(),
                 static_cast<unsigned long long>(lost.load()), static_cast<unsigned long long>(corrupt.load()),
                 static_cast<unsigned long long>(duplicated.load()), static_cast<unsigned long long>(stuck.load()),
                 static_cast<unsigned long long>(maxDestroyMs.load()),
                 static_cast<unsigned long long>(slowDestroys.load()));
  }
};

// The bytes of unit `seq` of session `session`: both numbers first, then
// a pattern that differs by position; without zero bytes when `noZero`.
inline std::string UnitBytes(std::uint32_t session, std::uint32_t seq, std::size_t size, bool noZero) {
  std::string unit(size, '\0');
  char head[32];
  std::snprintf(head, sizeof head, "%08x%08x", session, seq);
  std::uint32_t x = 2463534242u ^ (session * 2654435761u) ^ (seq * 40503u + 7u);
  for (std::size_t i = 0; i < size; ++i) {
    if (i < 16) {
      unit[i] = head[i];
      continue;
    }
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const auto byte = static_cast<unsigned char>(x);
    unit[i] = static_cast<char>(noZero && byte == 0 ? 0x55 : byte);
  }
  return unit;
}

// Checks the units one receiver takes in one session: each must be the
// next one sent. A unit further on means units were lost; one from before
// was duplicated; anything else is corrupt. Used from one thread.
class UnitCheck {
 public:
  UnitCheck(Tally& tally, std::uint32_t session, std::size_t (*sizeOf)(std::uint32_t), bool noZero)
      : m_tally(tally), m_session(session), m_sizeOf(sizeOf), m_noZero(noZero) {}

  void Take(const std::string& unit) {
    if (unit == UnitBytes(m_session, m_next, m_sizeOf(m_next), m_noZero)) {
      ++m_next;
      m_taken.fetch_add(1);
      ++m_tally.moved;
      return;
    }
    unsigned session = 0;
    unsigned seq = 0;
    if (unit.size() >= 16 && std::sscanf(unit.substr(0, 16).c_str(), "%08x%08x", &session, &seq) == 2 &&
        session == m_session && unit == UnitBytes(m_session, seq, m_sizeOf(seq), m_noZero)) {
      if (seq > m_next) {
        m_tally.lost += seq - m_next;
        m_next = seq + 1;
      } else {
        ++m_tally.duplicated;
      }
      return;
    }
    ++m_tally.corrupt;
  }
  std::uint64_t Taken() const { return m_taken.load(); }

 private:
  Tally& m_tally;
  const std::uint32_t m_session;
  std::size_t (*const m_sizeOf)(std::uint32_t);
  const bool m_noZero;
  std::uint32_t m_next = 0;
  std::atomic<std::uint64_t> m_taken{0};
};

}  // namespace wirekit::soak
