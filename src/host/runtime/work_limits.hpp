#pragma once
// How much outside work one request may cause, read once at start. One
// request must not starve the others: its fan-out is bounded, its walks over
// pages are capped, and it ends by its deadline, every walk with it. What one
// request may name of a service (repositories, logins, labels) is capped by
// that plugin's own settings, with check_cap below.

#include <chrono>
#include <cstddef>
#include <string>

namespace vesk::host {
class ConfigService;
}

namespace vesk::host::runtime {

struct WorkLimits {
  // VESK_FANOUT_PER_REQUEST (default 16): items of one request's fan-outs in
  // flight at once, nested fan-outs included.
  std::size_t per_request = 16;
  // VESK_FANOUT_PER_CREDENTIAL (default 16): fan-out items in flight at once
  // for one credential (a token, a mailbox), across all requests; services
  // limit concurrent calls per token or per user.
  std::size_t per_credential = 16;
  // VESK_RETRY_WAIT_LIMIT_SECONDS (default 60): the longest pause an item
  // takes when a service asks it to come back later; a longer ask (or one
  // past the request's deadline) fails the item instead.
  std::chrono::seconds retry_wait_limit{60};
  // VESK_RETRY_ATTEMPTS (default 4): tries of one item the service asked to
  // come back later, the first included.
  int retry_attempts = 4;
  // VESK_REQUEST_TIMEOUT_SECONDS (default 60): how long one HTTP request's
  // work may take, every outside call, retry, fan-out item and page walk
  // included; past it the request stops (StopReason::deadline). (MCP requests have their own,
  // VESK_MCP_REQUEST_TIMEOUT_SECONDS.)
  std::chrono::seconds request_timeout{60};
  // VESK_TASK_TIMEOUT_SECONDS (default 3600): the same for one run of a
  // queued task.
  std::chrono::seconds task_timeout{3600};
  // VESK_MAX_ITEMS_PER_WALK (default 10000): items one walk over a listing
  // that keeps them holds; the answer then says it was cut, or names the cap.
  std::size_t max_items = 10'000;
  // VESK_MAX_BYTES_PER_COUNTING_WALK (default 1 GiB): bytes of answers one
  // walk that only counts (a type summary, statistics) reads; it holds
  // nothing per item, so only its time and this bound its length.
  std::size_t max_counted_bytes = std::size_t{1} << 30U;

  // Throws VeskException naming the setting for a value below 1.
  [[nodiscard]] static WorkLimits from_config(const ConfigService& config);
};

// The limits in force: the defaults until the server installs its settings.
[[nodiscard]] WorkLimits work_limits();
// Installed once at start, before any request is served (tests: before the
// work they check).
void set_work_limits(const WorkLimits& limits);

// Refuses (WorkRefused, StopReason::over_cap) naming the cap `setting` (its
// value `cap`) that `count` `what` exceed.
[[noreturn]] void refuse_over_cap(const std::string& what, std::size_t count, std::size_t cap,
                                  const std::string& setting);
// Refuses `count` items of `what` above `cap`.
void check_cap(const std::string& what, std::size_t count, std::size_t cap, const std::string& setting);

}  // namespace vesk::host::runtime
