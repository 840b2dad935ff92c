#pragma once
// The places where the server turns work away to stay within its means, in
// one list fixed when the server is built: what each bounds, the setting that
// sets the bound, how a refusal there tells the caller when to come back, the
// bound in force and how much it has refused. Every point exists from the
// start, reached or not, and the list is logged when the server starts, so an
// operator sees every knob that can turn work away in one place. A place that
// refuses names its point; there is no point made anywhere else.
//
//   SheddingPoint& lane = shedding_point(ShedAt::sql_lane);
//   lane.set_bound(32);
//   ...
//   lane.count_refusal();

#include "host/runtime/mutex.hpp"

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host::runtime {

// Every place that turns work away.
enum class ShedAt : std::uint8_t {
  connections,             // the listener: open connections of all peers (a peer past them answered 503 at once)
  connections_per_peer,    // the listener: open connections of one peer address (past them answered 503 at once)
  requests_under_way,      // the transport: requests whose routes run, or wait their turn to
  executor_queue,          // jobs waiting to start on a carrier (a route, a head check, a body's decoding)
  body_bytes,              // the transport: bytes of one request's body
  public_body_bytes,       // the transport: bytes of one body to a route that takes callers without a key
  keyless_body_bytes,      // bytes of one body a keyed route takes from a caller without a valid key
  compressed_body_growth,  // the transport: how many times a compressed body may expand
  memory_total,            // the memory budget
  memory_key_share,        // one client key's share of it while others wait
  memory_user_part,        // one verified user's part of its key's share while the key's others wait
  memory_unverified,       // the pool of callers without a verified key
  spool_bytes,             // the spool: bytes waiting on disk for slow peers, a key's share of them, a full disk
  spool_files,             // the spool: files open for connections, counted with their sockets against the cap
  sql_lane,                // the blocking lanes' threads (refused past a key's room of waiting jobs or its wait)
  sandbox_lane,
  conversion_lane,
  general_lane,
  sql_connections,         // a stored SQL connection's pool
  sql_answer_bytes,        // bytes of one SQL statement's answer
  document_conversions,    // conversions at once
  sandbox_runs,            // local sandbox runs at once
  mcp_batch_length,        // messages in one MCP batch
  mcp_batch_answer_bytes,  // bytes of one MCP batch's answers
  oauth_registration_bytes,  // the sign-in: bytes of one client registration
  oauth_registrations,     // the sign-in: client registrations of one address a minute
  oauth_authorizations_per_peer,  // the sign-in: authorization requests of one address a minute
  oauth_authorizations,    // the sign-in: authorization requests of all addresses a minute
};

// How a refusal at a point tells its caller when to come back.
enum class RetryRule : std::uint8_t {
  in_a_second,         // 503 with Retry-After: 1: the same work may pass shortly
  in_a_second_or_never,  // as in_a_second; 413 without it for one request larger than the bound
  not_as_sent,         // answered with the bound named and no Retry-After: it cannot pass as sent
  next_minute,         // 429 with Retry-After: the seconds left of the minute the count is kept for
};

struct SheddingPointSpec {
  ShedAt at;
  std::string_view name;
  std::string_view setting;  // empty: no setting sets it, the bound is fixed in the code
  RetryRule retry;
};

inline constexpr std::array kSheddingPoints{
    SheddingPointSpec{ShedAt::connections, "open connections", "VESK_HTTP_MAX_CONNECTIONS", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::connections_per_peer, "open connections of one peer address",
                      "VESK_HTTP_MAX_CONNECTIONS_PER_PEER", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::requests_under_way, "requests under way (their routes running)",
                      "VESK_HTTP_QUEUE_LIMIT", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::executor_queue, "jobs waiting to start on a carrier", "", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::body_bytes, "bytes of one request's body", "VESK_MAX_BODY_BYTES",
                      RetryRule::not_as_sent},
    SheddingPointSpec{ShedAt::public_body_bytes, "bytes of one request's body to a route open to callers without a key",
                      "VESK_MAX_PUBLIC_BODY_BYTES", RetryRule::not_as_sent},
    SheddingPointSpec{ShedAt::keyless_body_bytes,
                      "bytes of one request's body a keyed route takes from a caller without a valid key", "",
                      RetryRule::not_as_sent},
    SheddingPointSpec{ShedAt::compressed_body_growth, "times a compressed request body may expand", "",
                      RetryRule::not_as_sent},
    SheddingPointSpec{ShedAt::memory_total, "memory held for callers", "VESK_MEMORY_BUDGET_MB",
                      RetryRule::in_a_second_or_never},
    SheddingPointSpec{ShedAt::memory_key_share, "memory one client key may hold while others wait",
                      "VESK_MEMORY_KEY_SHARE_PERCENT", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::memory_user_part,
                      "memory one verified user of a client key may hold while its other users wait",
                      "VESK_MEMORY_KEY_SHARE_PERCENT", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::memory_unverified, "memory callers without a verified key may hold",
                      "VESK_MEMORY_UNVERIFIED_PERCENT", RetryRule::in_a_second_or_never},
    SheddingPointSpec{ShedAt::spool_bytes, "bytes waiting on disk for slow peers (bodies, answers)", "VESK_SPOOL_MB",
                      RetryRule::in_a_second_or_never},
    SheddingPointSpec{ShedAt::spool_files, "spool files open beside the connections (counted with them)",
                      "VESK_HTTP_MAX_CONNECTIONS", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::sql_lane, "sql lane", "VESK_LANE_SQL_THREADS", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::sandbox_lane, "sandbox lane", "VESK_LANE_SANDBOX_THREADS", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::conversion_lane, "conversion lane", "VESK_LANE_CONVERSION_THREADS",
                      RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::general_lane, "general lane", "VESK_LANE_GENERAL_THREADS", RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::sql_connections, "SQL connections", "VESK_SQL_MAX_CONNECTIONS",
                      RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::sql_answer_bytes, "bytes of one SQL statement's answer", "VESK_SQL_MAX_RESULT_BYTES",
                      RetryRule::not_as_sent},
    SheddingPointSpec{ShedAt::document_conversions, "document conversions at once", "VESK_DOCUMENT_MAX_CONVERSIONS",
                      RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::sandbox_runs, "local sandbox runs at once", "VESK_SANDBOX_MAX_RUNS",
                      RetryRule::in_a_second},
    SheddingPointSpec{ShedAt::mcp_batch_length, "messages in one MCP batch", "VESK_MCP_MAX_BATCH_LENGTH",
                      RetryRule::not_as_sent},
    SheddingPointSpec{ShedAt::mcp_batch_answer_bytes, "bytes of one MCP batch's answers",
                      "VESK_MCP_MAX_BATCH_ANSWER_BYTES", RetryRule::not_as_sent},
    SheddingPointSpec{ShedAt::oauth_registration_bytes, "bytes of one sign-in client registration", "",
                      RetryRule::not_as_sent},
    SheddingPointSpec{ShedAt::oauth_registrations, "sign-in client registrations of one address a minute",
                      "VESK_OAUTH_REGISTRATIONS_PER_MINUTE", RetryRule::next_minute},
    SheddingPointSpec{ShedAt::oauth_authorizations_per_peer, "sign-in authorizations of one address a minute",
                      "VESK_OAUTH_AUTHORIZATIONS_PER_MINUTE", RetryRule::next_minute},
    SheddingPointSpec{ShedAt::oauth_authorizations, "sign-in authorizations of all addresses a minute",
                      "VESK_OAUTH_ALL_AUTHORIZATIONS_PER_MINUTE", RetryRule::next_minute},
};

// The list is indexed by ShedAt, one entry for each.
[[nodiscard]] consteval bool shedding_points_in_order() {
  for (std::size_t i = 0; i < kSheddingPoints.size(); ++i) {
    if (static_cast<std::size_t>(kSheddingPoints[i].at) != i) return false;
  }
  return static_cast<std::size_t>(ShedAt::oauth_authorizations) + 1 == kSheddingPoints.size();
}
static_assert(shedding_points_in_order(), "kSheddingPoints lists every ShedAt once, in order");

// How `rule` reads in the logged list.
[[nodiscard]] std::string_view describe(RetryRule rule) noexcept;

class SheddingPoint {
 public:
  explicit SheddingPoint(const SheddingPointSpec& spec) noexcept : spec_(spec) {}
  SheddingPoint(const SheddingPoint&) = delete;
  SheddingPoint& operator=(const SheddingPoint&) = delete;

  [[nodiscard]] std::string_view name() const noexcept { return spec_.name; }
  [[nodiscard]] std::string_view setting() const noexcept { return spec_.setting; }
  [[nodiscard]] RetryRule retry() const noexcept { return spec_.retry; }
  // The bound as the setting gives it (a count of threads, of runs at once).
  void set_bound(std::size_t bound) noexcept { bound_.store(bound, std::memory_order_relaxed); }
  // A bound the setting does not give as such: `bound` in `unit` ("MiB"), and
  // what the setting says to make it ("50 % of the budget"; empty: the
  // setting gives the bound in that unit). Listed as "name: 1024 MiB
  // (SETTING = 50 % of the budget)", so a figure is never shown as the
  // setting's value.
  void set_bound(std::size_t bound, std::string unit, std::string setting_reads = {});
  [[nodiscard]] std::size_t bound() const noexcept { return bound_.load(std::memory_order_relaxed); }
  // "name (SETTING = bound)", or "name: bound unit (SETTING = reads)"; a
  // bound no setting sets, "name (fixed at bound)" or "name: bound unit (fixed)".
  [[nodiscard]] std::string describe_bound() const;
  void count_refusal() noexcept { refused_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::size_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  const SheddingPointSpec& spec_;
  std::atomic<std::size_t> bound_{0};
  std::atomic<std::size_t> refused_{0};
  mutable ThreadMutex mutex_;  // set at start, read when the list is logged
  std::string unit_ VESK_GUARDED_BY(mutex_);
  std::string setting_reads_ VESK_GUARDED_BY(mutex_);
};

// `bound` of the point `at` as a refusal names it, so the caller's operator
// knows what to raise: "SETTING = bound", or "fixed at bound" where no
// setting sets it. The bound is the refusing server's own, not the listed
// one: a process may run servers of other settings (tests, tools).
[[nodiscard]] std::string named_bound(ShedAt at, std::size_t bound);
// How long a wait was, as a refusal tells it: "250 ms" under a second, else
// whole seconds ("30 seconds").
[[nodiscard]] std::string wait_text(std::chrono::milliseconds wait);

// The point `at`; it lives as long as the process.
[[nodiscard]] SheddingPoint& shedding_point(ShedAt at) noexcept;

// Every point, in the list's order.
[[nodiscard]] std::vector<const SheddingPoint*> shedding_points();

// One line per point: "name (SETTING = bound): N refused; RULE", or for a
// bound in a unit of its own "name: bound unit (SETTING = reads): ...", or
// for a bound fixed in the code "name (fixed at bound): ...".
[[nodiscard]] std::string describe_shedding_points();

}  // namespace vesk::host::runtime
