#pragma once
// A permit is a bounded share of bytes that one piece of work holds while it
// uses it and gives back when done: of the memory budget (MemoryBudget), or
// of the spool. (A count of work at once, document conversions and local
// sandbox runs among them, is a FairQueue's unit instead.) Every pool is
// shared between client keys, and between the verified users of one key, the
// same way (a share binds only while others wait for room now), and every
// pool refuses the same way: WorkRefused whose
// text names the setting that bounds it, which the edges answer 503 with
// Retry-After (413 for bytes that can never fit).
//
// A permit is taken, and grown, through one admission: Permit::try_grow (or
// grow, which throws the pool's refusal). It is movable, so it travels with
// the data or the work it pays for, and gives back what it holds when it goes.

#include <cstddef>
#include <cstdint>

namespace vesk::host::runtime {

// What the counted bytes are held for.
enum class HeldFor : std::uint8_t {
  request_body,       // body bytes received and not yet handed on
  parsed_value,       // a request body parsed into values
  answer,             // answers made and not yet written to the socket
  outside_answer,     // an outside service's answer being read (decoded)
  sql_result,         // rows of an SQL statement's result
  conversion_output,  // what a document conversion wrote
  connection,         // what an open connection holds of its own
  waiting,            // what a request waiting in a fair queue holds (its fiber, its buffers)
};
inline constexpr std::size_t kHeldForKinds = 8;

// Which bound a refused permit met. `total`, `key`, `user` and `unverified`
// may pass once other work gives back what it holds; the `larger_than_*`
// ones never can, since the one permit alone asks for more than the bound. A
// share binds only while others wait, so nothing is refused as larger than a
// key's share or a user's part: it may fit once the others are served.
enum class PermitRefusal : std::uint8_t {
  none,
  total,
  key,
  user,
  larger_than_budget,
  unverified,                   // the unverified pool, or one address's part of it
  larger_than_unverified_pool,  // more than all unverified callers may hold
};

// Whose permits they are: the bucket of a client key (or of a caller's
// address, for a caller no check verified: MemoryBudget::address_owner) in a
// pool's table of shares, and the bucket of the key's verified user in its
// table of user parts. A key bucket of 0 is work of no key, which counts
// against the total only; a user bucket of 0 counts against the key's share
// only (work for no verified user, and an address's).
struct MemoryOwner {
  std::size_t key = 0;
  std::size_t user = 0;

  friend bool operator==(const MemoryOwner&, const MemoryOwner&) = default;
};

// Whose permits the work running here takes (none: {0, 0}); memory_budget.hpp.
[[nodiscard]] MemoryOwner current_memory_owner() noexcept;
// The memory owner the context running here was opened with, before any
// verified owner it follows (verified_owner.hpp) outweighs it.
[[nodiscard]] MemoryOwner context_memory_owner() noexcept;
// An owner in one word, its key's bucket in the low half and its user's in
// the high half (buckets are few), for fiber-locals and atomics.
[[nodiscard]] std::uintptr_t packed_owner(MemoryOwner owner) noexcept;
[[nodiscard]] MemoryOwner unpacked_owner(std::uintptr_t value) noexcept;

// What permits are taken from: a bound shared between owners.
class PermitPool {
 public:
  PermitPool() = default;
  PermitPool(const PermitPool&) = delete;
  PermitPool& operator=(const PermitPool&) = delete;

  // Counts `amount` more for `owner`, whose permit then holds `held_after`
  // in all, unless a bound refuses it; a refusal is counted at the pool's
  // load-shedding point and nothing is held.
  [[nodiscard]] virtual PermitRefusal admit_growth(MemoryOwner owner, HeldFor kind, std::size_t amount,
                                                   std::size_t held_after) noexcept = 0;
  // Counts `amount` whatever the bounds: what already exists (an answer
  // admitted work made), which refusing would not free.
  virtual void take(MemoryOwner owner, HeldFor kind, std::size_t amount) noexcept = 0;
  virtual void give_back(MemoryOwner owner, HeldFor kind, std::size_t amount) noexcept = 0;
  // The one shape of a refusal: WorkRefused naming the setting that bounds it.
  [[noreturn]] virtual void refuse(PermitRefusal refusal) const = 0;

 protected:
  ~PermitPool() = default;
};

// The memory budget as the pool bytes' permits are taken from.
[[nodiscard]] PermitPool& memory_permits() noexcept;

// A share of one pool held by one piece of work; given back when it goes. It
// grows as the work takes more and may be moved to whoever keeps what it
// pays for.
class Permit {
 public:
  // Holds nothing and counts nowhere until grown.
  Permit() noexcept = default;
  // Counts against the share of `owner` (the current one by default) in
  // `pool` (the memory budget by default).
  explicit Permit(HeldFor kind, MemoryOwner owner = current_memory_owner(),
                  PermitPool& pool = memory_permits()) noexcept
      : pool_(&pool), owner_(owner), kind_(kind) {}
  Permit(PermitPool& pool, MemoryOwner owner) noexcept : pool_(&pool), owner_(owner) {}
  ~Permit() { release(); }
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  // The one admission: holds `amount` more unless the pool refuses it (its
  // total, or the owner's share or part while others wait, or all this
  // permit would hold being more than the pool allows one at all). A
  // refusal is counted and nothing more is held.
  [[nodiscard]] PermitRefusal try_grow(std::size_t amount) noexcept;
  // As try_grow, but a refusal throws the pool's WorkRefused.
  void grow(std::size_t amount);
  // Holds `amount` more whatever the bounds (what already exists).
  void grow_admitted(std::size_t amount) noexcept;
  // Holds exactly `amount` from now on: admitted when that is more.
  void grow_to(std::size_t amount);
  void shrink(std::size_t amount) noexcept;
  void release() noexcept;
  // What is held counts from now on against the share of `owner` (what
  // exists: never refused).
  void move_to(MemoryOwner owner) noexcept;

  [[nodiscard]] std::size_t bytes() const noexcept { return held_; }
  [[nodiscard]] std::size_t held() const noexcept { return held_; }
  [[nodiscard]] HeldFor kind() const noexcept { return kind_; }
  [[nodiscard]] MemoryOwner owner() const noexcept { return owner_; }

 private:
  // Its wait for room takes the bytes itself, in one step against its bound.
  friend class MemoryBudget;

  PermitPool* pool_ = nullptr;
  MemoryOwner owner_;
  std::size_t held_ = 0;
  HeldFor kind_ = HeldFor::request_body;
};

}  // namespace vesk::host::runtime
