#include "host/runtime/verified_keys.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>

namespace vesk::host::runtime {
namespace {

// The places a key may go: one cache line's worth, so a look reads one line.
constexpr std::size_t kWays = 4;
constexpr std::size_t kSets = kRememberedKeys / kWays;
// A key verified again is marked as verified now only once this many other
// keys were remembered since: the checks of one busy key, on every carrier at
// once, would otherwise all write the same line.
constexpr std::uint64_t kRenewAfter = kRememberedKeys / 64;

struct Slot {
  std::atomic<std::uint64_t> hash{0};  // 0: empty
  std::atomic<std::uint64_t> turn{0};  // the count of keys remembered when it was verified
};

struct alignas(64) Set {
  std::array<Slot, kWays> slots;
};

std::array<Set, kSets> remembered;
// How many keys were remembered so far: the clock the slots' turns read.
std::atomic<std::uint64_t> turns{0};

std::uint64_t hash_of(std::string_view key) noexcept {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  return hash == 0 ? 1 : hash;
}

Set& set_of(std::uint64_t hash) noexcept { return remembered[(hash >> 32U) % kSets]; }

}  // namespace

void remember_verified_key(std::string_view key) noexcept {
  const std::uint64_t hash = hash_of(key);
  Set& set = set_of(hash);
  const std::uint64_t now = turns.load(std::memory_order_relaxed);
  Slot* place = nullptr;
  std::uint64_t replaced = 0;
  std::uint64_t place_age = 0;
  for (Slot& slot : set.slots) {
    const std::uint64_t held = slot.hash.load(std::memory_order_relaxed);
    const std::uint64_t turn = slot.turn.load(std::memory_order_relaxed);
    // Turns read after `now` was (another key remembered meanwhile) are new.
    std::uint64_t age = turn < now ? now - turn : 0;
    if (held == hash) {
      if (age > kRenewAfter) slot.turn.store(now, std::memory_order_relaxed);
      return;
    }
    // An empty place first, else the key verified longest ago.
    if (held == 0) age = std::numeric_limits<std::uint64_t>::max();
    if (place == nullptr || age > place_age) {
      place = &slot;
      replaced = held;
      place_age = age;
    }
  }
  // Another key taking the same place meanwhile keeps it: this one is
  // remembered at its next check.
  if (place->hash.compare_exchange_strong(replaced, hash, std::memory_order_relaxed)) {
    place->turn.store(turns.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

bool verified_lately(std::string_view key) noexcept {
  const std::uint64_t hash = hash_of(key);
  for (const Slot& slot : set_of(hash).slots) {
    if (slot.hash.load(std::memory_order_relaxed) == hash) return true;
  }
  return false;
}

void forget_verified_key(std::string_view key) noexcept {
  const std::uint64_t hash = hash_of(key);
  // Every place it holds (two checks racing may have put it in two), and
  // only while it holds it: another key taking the place meanwhile stays.
  // Looked at first, so refusing names nobody issued writes nothing.
  for (Slot& slot : set_of(hash).slots) {
    std::uint64_t held = slot.hash.load(std::memory_order_relaxed);
    if (held == hash) (void)slot.hash.compare_exchange_strong(held, 0, std::memory_order_relaxed);
  }
}

void forget_verified_keys() noexcept {
  for (Set& set : remembered) {
    for (Slot& slot : set.slots) slot.hash.store(0, std::memory_order_relaxed);
  }
}

}  // namespace vesk::host::runtime
