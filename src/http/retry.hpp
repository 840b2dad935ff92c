#pragma once
// Retrying an outside call with exponential back-off. The sleeper is injected
// so tests check the delays without waiting for them.

#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <type_traits>

namespace vesk::http {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Blocks the calling thread for `delay`.
void sleep_for(std::chrono::milliseconds delay);

// Calls `fn` until it returns without throwing, at most `attempts` times, waiting
// `initial_delay`, then `initial_delay * factor`, ... between attempts. Returns
// what `fn` returned; after the last failed attempt its exception propagates.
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
    try {
      return fn();
    } catch (...) {
      if (attempt >= attempts) throw;
    }
    sleeper(std::chrono::milliseconds(static_cast<long long>(std::llround(delay_ms))));
    delay_ms *= factor;
  }
}

}  // namespace vesk::http
