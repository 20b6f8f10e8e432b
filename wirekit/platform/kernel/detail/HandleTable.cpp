// The table behind HANDLE values (see KernelObject.h).
//
// Keys count up from a base far from any address and never repeat, so a
// stale handle can never name a newer object. The table is split into
// shards by key, each with its own lock, so that threads signalling and
// waiting on different events do not queue for one lock.
#include <array>
#include <cstdint>
#include <new>
#include <unordered_map>

#include "wirekit/platform/kernel/detail/KernelObject.h"

namespace wirekit::detail {

namespace {

constexpr std::uintptr_t kFirstKey = 0x100000;
constexpr std::uintptr_t kKeyStep = 4;  // like the platform's handles: multiples of four
constexpr std::size_t kShards = 16;

struct Shard {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, KernelObject*> objects;
};

struct Table {
  std::atomic<std::uintptr_t> next{kFirstKey};
  std::array<Shard, kShards> shards;

  Shard& For(std::uintptr_t key) { return shards[(key / kKeyStep) % kShards]; }
};

// Immortal on purpose: a thread may close its handles while the process
// exits, after static destructors have run.
Table& TheTable() {
  static auto* table = new Table();  // never freed: see above
  return *table;
}

std::uintptr_t KeyOf(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

}  // namespace

HANDLE NewHandle(KernelObject* object) {
  Table& table = TheTable();
  const std::uintptr_t key = table.next.fetch_add(kKeyStep, std::memory_order_relaxed);
  Shard& shard = table.For(key);
  try {
    std::lock_guard lock(shard.mutex);
    shard.objects.emplace(key, object);
  } catch (const std::bad_alloc&) {
    object->Release();
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(key);
}

KernelRef LookupHandle(HANDLE h) {
  const std::uintptr_t key = KeyOf(h);
  Shard& shard = TheTable().For(key);
  std::lock_guard lock(shard.mutex);
  auto it = shard.objects.find(key);
  if (it == shard.objects.end()) {
    return nullptr;
  }
  // Taken under the lock: a CloseHandle on another thread cannot free the
  // object between the look-up and the reference.
  it->second->AddRef();
  return KernelRef(it->second);
}

bool CloseHandleEntry(HANDLE h) {
  const std::uintptr_t key = KeyOf(h);
  Shard& shard = TheTable().For(key);
  KernelObject* object = nullptr;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.objects.find(key);
    if (it == shard.objects.end()) {
      return false;
    }
    object = it->second;
    shard.objects.erase(it);
  }
  object->Release();  // outside the lock: the last release may join a thread
  return true;
}

}  // namespace wirekit::detail
