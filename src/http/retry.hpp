#pragma once
// Retrying an outside call with exponential back-off. The sleeper is injected
// so tests check the delays without waiting for them.

#include "host/runtime/requester_scope.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace vesk::http {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Pauses the caller for `delay` (host::runtime::sleep_for): a fiber is
// suspended while its carrier runs others; only a plain thread sleeps.
void sleep_for(std::chrono::milliseconds delay);

// The wait a Retry-After value asks for. Only whole non-negative seconds up
// to a day are a wait; anything else (negative, beyond a day, an HTTP date,
// not a number at all) answers nothing, and the call's failure stands as the
// service's refusal: such a value must never read as "try again at once".
[[nodiscard]] std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value);

// Whether the current caller (host::runtime::current_requester) is still there
// after `delay`: false when its deadline comes first, so a retry that could
// only start too late is not waited for. Throws RequesterStopped when it has left.
[[nodiscard]] bool caller_can_wait(std::chrono::milliseconds delay);

// Calls `fn` until it returns without throwing, at most `attempts` times, waiting
// `initial_delay`, then `initial_delay * factor`, ... between attempts. Returns
// what `fn` returned; after the last failed attempt its exception propagates,
// as it does at once when the caller has left or its deadline would pass
// during the wait.
// A failure that should not be retried is the caller's to catch inside `fn`.
template <class Fn>
auto retry_with_backoff(int attempts, std::chrono::milliseconds initial_delay, double factor, Fn&& fn,
                        const Sleeper& sleeper = sleep_for) -> std::invoke_result_t<Fn&> {
  if (attempts < 1) throw std::invalid_argument("retry_with_backoff needs at least one attempt");
  if (initial_delay.count() < 0 || !(factor >= 1.0)) {
    throw std::invalid_argument("retry_with_backoff needs a non-negative delay and a factor of at least 1");
  }
  double delay_ms = static_cast<double>(initial_delay.count());
  for (int attempt = 1;; ++attempt) {
    const std::chrono::milliseconds delay(static_cast<long long>(std::llround(delay_ms)));
    try {
      return fn();
    } catch (const host::runtime::RequesterStopped&) {
      throw;  // nobody is left to retry for
    } catch (...) {
      if (attempt >= attempts || !caller_can_wait(delay)) throw;
    }
    sleeper(delay);
    delay_ms *= factor;
  }
}

}  // namespace vesk::http
