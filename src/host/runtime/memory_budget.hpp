#pragma once
// One account of the bytes the server holds for its callers: bodies being
// received, parsed values, answers not yet sent, outside answers being read,
// SQL results, conversion output. Each kind is counted against one budget for
// the process and against the share of it one client key may hold. Past
// either, new work of that kind is refused (503 with Retry-After) while what
// was admitted finishes: the decision is made from counts, never left to the
// allocator.
//
// Counting is a few atomic additions: no lock and no allocation, so every
// request can afford it. Keys are hashed to a fixed table of shares; two keys
// sharing a slot share one share, which can only refuse early, never late.

#include "json/arena_growth.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::host {
class ConfigService;
}

namespace vesk::host::runtime {

// What the counted bytes are held for.
enum class HeldFor : std::uint8_t {
  request_body,       // body bytes received and not yet handed on
  parsed_value,       // a request body parsed into values
  answer,             // answers made and not yet written to the socket
  outside_answer,     // an outside service's answer being read (decoded)
  sql_result,         // rows of an SQL statement's result
  conversion_output,  // what a document conversion wrote
};
inline constexpr std::size_t kHeldForKinds = 6;

// Read once at start.
struct MemoryBudgetSettings {
  // VESK_MEMORY_BUDGET_MB: bytes held for callers, all kinds and keys together.
  // Default: a quarter of the machine's memory (or of the control group's
  // limit when that is lower), at most 2 GiB.
  std::size_t total_bytes = 0;
  // VESK_MEMORY_KEY_SHARE_PERCENT (default 50): the part of the budget one
  // client key (or, without one, one peer address) may hold.
  std::size_t key_share_percent = 50;

  [[nodiscard]] std::size_t per_key_bytes() const noexcept { return total_bytes * key_share_percent / 100; }

  // Throws VeskException naming the setting for a value out of range.
  [[nodiscard]] static MemoryBudgetSettings from_config(const ConfigService& config);
  // A quarter of MemTotal or of the control group's memory limit, whichever
  // is lower, and no more than 2 GiB: the counted bytes are what callers ask
  // for, and the allocator, the parse of what is admitted and the server's
  // own work come on top. At least 64 MiB.
  [[nodiscard]] static std::size_t machine_default_bytes();
  // The same from the figures given (0: unknown).
  [[nodiscard]] static std::size_t default_bytes(std::size_t machine_bytes, std::size_t group_bytes) noexcept;
};

// Which bound a refused reservation met. `total` and `key` may pass once
// other work gives its bytes back (503); the `larger_than_*` ones never can,
// since the one reservation alone asks for more than the bound (413).
enum class MemoryRefusal : std::uint8_t { none, total, key, larger_than_budget, larger_than_key_share };

class MemoryBudget {
 public:
  // Key slot 0 is work of no key: it counts against the total only.
  static constexpr std::size_t kKeySlots = 1024;

  MemoryBudget(std::size_t total_bytes, std::size_t per_key_bytes);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // New bounds; what is counted stays counted.
  void set_limits(std::size_t total_bytes, std::size_t per_key_bytes) noexcept;

  // Counts `bytes` unless that would pass the total or the key's share.
  [[nodiscard]] MemoryRefusal try_take(std::size_t key_slot, HeldFor kind, std::size_t bytes) noexcept;
  // Counts `bytes` whatever the bounds: for bytes that already exist (an
  // answer made by admitted work), which refusing would not free.
  void take(std::size_t key_slot, HeldFor kind, std::size_t bytes) noexcept;
  void give_back(std::size_t key_slot, HeldFor kind, std::size_t bytes) noexcept;

  [[nodiscard]] std::size_t total_bytes() const noexcept { return total_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t per_key_bytes() const noexcept { return per_key_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t used(HeldFor kind) const noexcept;
  [[nodiscard]] std::size_t used_by_key(std::size_t key_slot) const noexcept;

  // The slot of a client key (or peer address); never 0.
  [[nodiscard]] static std::size_t key_slot(std::string_view key) noexcept;

  // Logs a refusal at most every 10 s, with the count refused since the last line.
  void report_refusal(HeldFor kind, MemoryRefusal refusal) noexcept;

 private:
  std::atomic<std::size_t> total_;
  std::atomic<std::size_t> per_key_;
  std::atomic<std::size_t> used_{0};
  std::array<std::atomic<std::size_t>, kHeldForKinds> by_kind_{};
  std::array<std::atomic<std::size_t>, kKeySlots> by_key_{};
  std::atomic<std::int64_t> last_report_{0};
  std::atomic<std::size_t> refused_since_report_{0};
};

// The process's budget: unlimited until the server installs its settings.
[[nodiscard]] MemoryBudget& memory_budget();
void configure_memory_budget(const MemoryBudgetSettings& settings);

// The key share the work running here counts against (0: none). Follows the
// fiber from carrier to carrier and into the items of its fan-outs.
[[nodiscard]] std::size_t current_memory_key() noexcept;

// The caller was verified as holding `client_key`: what the work running here
// holds from now on counts against that key's share. Until a caller is
// verified its work counts against its address's share, so a credential
// nobody checked never earns a share of its own.
void count_memory_under_key(std::string_view client_key) noexcept;

// Makes `key_slot` the current one until destroyed (then the previous one).
class MemoryKeyScope {
 public:
  explicit MemoryKeyScope(std::size_t key_slot) noexcept;
  ~MemoryKeyScope();
  MemoryKeyScope(const MemoryKeyScope&) = delete;
  MemoryKeyScope& operator=(const MemoryKeyScope&) = delete;

 private:
  std::size_t previous_;
};

// Bytes one piece of work holds of one kind; given back when it goes. It
// grows as the work reads more and may be moved to whoever keeps the bytes.
class MemoryReservation {
 public:
  // Holds nothing and counts nowhere until grown.
  MemoryReservation() noexcept = default;
  // Counts against the share of `key_slot` (the current one by default).
  explicit MemoryReservation(HeldFor kind, std::size_t key_slot = current_memory_key(),
                             MemoryBudget& budget = memory_budget()) noexcept;
  ~MemoryReservation() { release(); }
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // Counts `bytes` more unless the budget or the key's share is spent, or
  // all this reservation would hold is more than either allows at all; a
  // refusal is reported (at most every 10 s) and nothing is counted.
  [[nodiscard]] MemoryRefusal try_grow(std::size_t bytes) noexcept;
  // As try_grow, but a refusal throws BusyException (503, Retry-After).
  void grow(std::size_t bytes);
  // Counts `bytes` more whatever the bounds (bytes already held).
  void grow_admitted(std::size_t bytes) noexcept;
  // Counts exactly `bytes` from now on: strictly when that is more.
  void grow_to(std::size_t bytes);
  void shrink(std::size_t bytes) noexcept;
  void release() noexcept;
  // What is held counts from now on against the share of `key_slot` (bytes
  // that exist: never refused).
  void move_to_key(std::size_t key_slot) noexcept;

  [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }
  [[nodiscard]] HeldFor kind() const noexcept { return kind_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::size_t key_slot_ = 0;
  std::size_t bytes_ = 0;
  HeldFor kind_ = HeldFor::request_body;
};

// Counts what a parse's arena takes on `held` as it takes it; past the
// budget the parse stops with the refusal's answer (503, or 413 when it could
// never fit).
class CountedGrowth final : public json::ArenaGrowth {
 public:
  explicit CountedGrowth(MemoryReservation& held) noexcept : held_(held) {}
  void admit(std::size_t bytes) override { held_.grow(bytes); }

 private:
  MemoryReservation& held_;
};

// The answer a refusal gives, naming the setting that bounds it: 503 with
// Retry-After for what may fit later, 413 for what never can.
[[noreturn]] void throw_memory_refusal(MemoryRefusal refusal);
// Its status and text, for the transport's own answers.
[[nodiscard]] int memory_refusal_status(MemoryRefusal refusal) noexcept;
[[nodiscard]] std::string_view memory_refusal_text(MemoryRefusal refusal) noexcept;

}  // namespace vesk::host::runtime
