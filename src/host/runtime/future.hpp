#pragma once
// The result of a submitted job. Read like std::future; its waits suspend a
// fiber instead of blocking the carrier it runs on.

#include "host/runtime/fiber.hpp"
#include "host/runtime/native_mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk::host::runtime {

namespace detail {

template <class R>
struct FutureState {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  NativeMutex mutex;
  Condition changed;
  bool ready VESK_GUARDED_BY(mutex) = false;
  // Written by the job's side before it sets `ready`, read only once a
  // waiter saw `ready` set, so they need no lock of their own.
  std::optional<Value> value;
  std::exception_ptr error;

  void wait() {
    NativeLock lock(mutex);
    while (!ready) changed.wait(lock);
  }
};

}  // namespace detail

template <class R>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<R>> state) : state_(std::move(state)) {}

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }

  void wait() const { checked().wait(); }

  template <class Rep, class Period>
  [[nodiscard]] std::future_status wait_for(std::chrono::duration<Rep, Period> timeout) const {
    auto& state = checked();
    NativeLock lock(state.mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!state.ready) {
      if (!state.changed.wait_until(lock, deadline)) break;
    }
    return state.ready ? std::future_status::ready : std::future_status::timeout;
  }

  // The job's result (or its exception); the future is spent afterwards.
  R get() {
    auto state = std::move(state_);
    if (!state) throw std::future_error(std::future_errc::no_state);
    state->wait();
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<R>) return std::move(*state->value);
  }

 private:
  detail::FutureState<R>& checked() const {
    if (!state_) throw std::future_error(std::future_errc::no_state);
    return *state_;
  }

  std::shared_ptr<detail::FutureState<R>> state_;
};

// The job's side: runs it once and publishes what came out.
template <class R>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<R>>()) {}

  [[nodiscard]] Future<R> future() const { return Future<R>(state_); }

  template <class Fn>
  void run(Fn& fn) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        state_->value.emplace();
      } else {
        state_->value.emplace(fn());
      }
    } catch (...) {
      state_->error = std::current_exception();
    }
    {
      NativeLock lock(state_->mutex);
      state_->ready = true;
    }
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<detail::FutureState<R>> state_;
};

}  // namespace vesk::host::runtime
