#pragma once
// Calls that block their thread (database statements, Redis, subprocesses,
// PDF reading, long CPU work) stay off the carriers: from a fiber they run on
// a separate bounded pool while the fiber waits; on a plain thread they run
// where they are, as before.

#include "host/runtime/fiber.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vesk::host::runtime {

// Runs `job` on the blocking pool and waits (as a fiber waits) until it returned.
void run_off_carrier(const std::function<void()>& job);

// fn(), run where blocking holds no carrier; its result or exception is the caller's.
template <class Fn>
auto run_blocking(Fn&& fn) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  if (!on_fiber()) return fn();
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    run_off_carrier([&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    run_off_carrier([&] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// The most threads the blocking pool may start (VESK_BLOCKING_THREADS); set
// once at start, before the first blocking call.
void set_blocking_threads(std::size_t threads);
// Whether the calling thread belongs to the blocking pool.
[[nodiscard]] bool on_blocking_pool() noexcept;

}  // namespace vesk::host::runtime
