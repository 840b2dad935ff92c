#pragma once
// What a head naming a client key holds before that key is checked. Private
// to the HTTP transport's connection files.
//
// A head's room past what every connection keeps (its later reads' room, its
// strings past a usual head's) counts against its address's part of the pool
// of callers without a verified key: a credential nobody checked earns no
// share. Yet a keyed caller's head of usual size (a bearer token and a
// session cookie make 2-4 KiB) would then be refused whenever keyless callers
// fill that pool, however valid its key. So a head that names a client key,
// up to kClaimedHeadBytes, whose address has no room left for it, is held
// instead under a claim on that key, which the key's check then settles:
// verified, its bytes become the verified caller's; not, they go back to its
// address, under the pool's rules. (While its address has room, a keyed
// head counts there as any other, and takes no check before its route: the
// check's hop to a carrier cost a keyed route with a 2 KiB head about a
// tenth of its rate.)
//
// Where a claim holds its bytes follows what is known of the key it names.
// A key a check verified lately (host/runtime/verified_keys.hpp) has them
// held on its own share, as its verified work is, under the budget's rules:
// it may hold what that work may, and gives way to other keys alike. Any
// other name (a key nobody issued, or a real one no check verified since
// the process started or since it was forgotten) has them held with the
// claims on such names, which together hold no more than the pool of
// unverified callers may (VESK_MEMORY_UNVERIFIED_PERCENT of the budget),
// counted against the budget's total as work of no key: so heads naming
// keys nobody issued, however many connections send them, never hold more
// than that bound, never pass the budget, and never take what a real key's
// head is held on. A claim on such a name finding no room has its key
// checked at once (web/key_lookups.hpp) while its head waits: verified, it
// is held on the key's share from then on, as for a key verified lately, so
// a real key not seen since the process started is held as a real key from
// its first heads. A claim still finding no room goes its address's way, as
// a head naming no key does.

#include "host/runtime/permit.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::web::http_transport {

// The longest head held under a claim on the key it names: one whose bytes
// pass it counts against its address, as a head naming no key does.
constexpr std::size_t kClaimedHeadBytes = 8 * 1024;

class HeadClaim {
 public:
  // What a claim holds: the head's read room and its strings, each past what
  // every connection keeps.
  enum class Part : std::uint8_t { read_room, strings };
  using Parts = std::array<std::size_t, 2>;

  HeadClaim() = default;
  ~HeadClaim() { release(); }
  HeadClaim(const HeadClaim&) = delete;
  HeadClaim& operator=(const HeadClaim&) = delete;

  // Whether the head being read may be held under a claim (it names a key,
  // within kClaimedHeadBytes), until a claim ends.
  void allow(bool allowed) noexcept { allowed_ = allowed; }
  [[nodiscard]] bool allowed() const noexcept { return allowed_; }
  // Whether a claim is held, not settled yet.
  [[nodiscard]] bool pending() const noexcept { return pending_; }
  // A claim begins on the key `head` names (as much of the head as came),
  // holding `parts` at once (bytes counted elsewhere till now).
  void begin(Parts parts, std::string_view head) noexcept;
  // Holds exactly `bytes` of `part` from now on. More is taken while there
  // is room for it (on the key's share, or among the claims on names no
  // check verified lately, and in the budget; false when there is none:
  // nothing more is held), or, not `refusable`, whatever the bounds (bytes
  // that exist already).
  [[nodiscard]] bool hold(Part part, std::size_t bytes, bool refusable) noexcept;
  // What it holds of each part.
  [[nodiscard]] const Parts& parts() const noexcept { return parts_; }

  // Whether the key it names may be checked now: it is held as a name no
  // check verified lately, and its key was not checked yet.
  [[nodiscard]] bool may_check_key() const noexcept { return pending_ && !proven_ && key_check_ == KeyCheck::none; }
  // Its key's check is under way (`asked`), or could not be had.
  void checks_key(bool asked) noexcept { key_check_ = asked ? KeyCheck::under_way : KeyCheck::over; }
  // Its key is being checked: the head waits for the verdict.
  [[nodiscard]] bool checking_key() const noexcept { return key_check_ == KeyCheck::under_way; }
  // The check of the key it names is in: `verified`, what it holds is held
  // on the share of `key` from now on, as if the key had been verified
  // lately; not, it stays where it is.
  void key_checked(bool verified, std::string_view key) noexcept;
  // The claim ends: what it held is given back, and told.
  Parts end() noexcept;
  void release() noexcept { (void)end(); }

  // What all claims not settled yet hold.
  [[nodiscard]] static std::size_t pending_bytes() noexcept;
  // What those of them on names no check verified lately hold.
  [[nodiscard]] static std::size_t unproven_bytes() noexcept;

 private:
  // Counts `bytes` more, or less, among the claims.
  void counted_more(std::size_t bytes) noexcept;
  void counted_less(std::size_t bytes) noexcept;

  host::runtime::Permit permit_{host::runtime::HeldFor::request_body, host::runtime::MemoryOwner{}};
  Parts parts_{};
  bool allowed_ = false;
  bool pending_ = false;
  // The key it names was verified lately: held on that key's share.
  bool proven_ = false;
  enum class KeyCheck : std::uint8_t { none, under_way, over };
  KeyCheck key_check_ = KeyCheck::none;
};

}  // namespace vesk::web::http_transport
