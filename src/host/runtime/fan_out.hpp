#pragma once
// The one way a request's work fans out: one function over many items
// (repositories, logins, labels, folders, URLs), results in the items' order.
// How the items run is this helper's business, not its callers': it bounds
// how many run at once for one request (VESK_FANOUT_PER_REQUEST) and for one
// credential across requests (VESK_FANOUT_PER_CREDENTIAL), retries an item
// the service asked to come back later, and stops starting items once the
// caller has hung up or run out of time.
//
//   auto counts = host::runtime::fan_out(executor, logins, [&](const std::string& login) {
//     return count_contributions(login);
//   }, {.credential = token_digest});

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::host::runtime {

class Executor;

// How long the service asked to wait before trying an item again, read from
// the item's failure (`attempt` counts from 1); none: the failure stands.
using RetryAfter = std::function<std::optional<std::chrono::milliseconds>(const std::exception_ptr& failure, int attempt)>;

struct FanOutOptions {
  // Items of every fan-out with the same key share one bound across
  // requests: a digest of the token, or the mailbox. Empty: no such bound.
  std::string credential;
  // Absent: no item is tried again.
  RetryAfter retry_after;
};

// Runs `fn` until it succeeds, fails for good, or the caller leaves (then
// RequesterStopped): a failure `retry_after` reads a wait from is tried again
// after that wait, at most VESK_RETRY_ATTEMPTS tries, each wait at most
// VESK_RETRY_WAIT_LIMIT_SECONDS and within the caller's deadline. What a
// fan-out does for each item; an item that reports its own failures instead
// of throwing them wraps its outside calls in it.
void run_retrying_when_asked(const std::function<void()>& fn, const RetryAfter& retry_after);

// run_retrying_when_asked, answering what `fn` returns.
template <class Fn>
[[nodiscard]] auto retry_when_asked(Fn&& fn, const RetryAfter& retry_after) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    run_retrying_when_asked(fn, retry_after);
  } else {
    std::optional<R> result;
    run_retrying_when_asked([&] { result.emplace(fn()); }, retry_after);
    return std::move(*result);
  }
}

// Runs `run_item(i)` once for every i below `count` (again when retried), at
// most VESK_FANOUT_PER_REQUEST at a time for the current caller. The calling
// thread works through items too, so this finishes even when no helper ever
// starts. The first failure stops new items from starting; once the items
// under way end, the failure of the lowest index is rethrown. A caller that
// left ends it the same way, with RequesterStopped. The items run in the
// current context, whole; without a requester (no edge opened a context)
// it throws std::logic_error.
void fan_out_indexes(Executor& executor, std::size_t count, const std::function<void(std::size_t)>& run_item,
                     const FanOutOptions& options = {});

// fn(item) for every item, results in the items' order (see fan_out_indexes).
template <class T, class Fn>
[[nodiscard]] auto fan_out(Executor& executor, const std::vector<T>& items, Fn&& fn, const FanOutOptions& options = {})
    -> std::vector<std::invoke_result_t<Fn&, const T&>> {
  using R = std::invoke_result_t<Fn&, const T&>;
  static_assert(!std::is_void_v<R>, "fan_out needs a result per item");
  std::vector<std::optional<R>> results(items.size());
  fan_out_indexes(executor, items.size(), [&](std::size_t i) { results[i].emplace(fn(items[i])); }, options);
  std::vector<R> out;
  out.reserve(results.size());
  for (auto& value : results) out.push_back(std::move(*value));
  return out;
}

}  // namespace vesk::host::runtime
