#pragma once
// A point in time by which work must be done, or none. Every wait and every
// outside call is cut to what is left of the deadline of the work it serves;
// the arithmetic on "maybe a time point" lives here, once.

#include <algorithm>
#include <chrono>
#include <optional>

namespace vesk::host::runtime {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: the work may take as long as it takes.
  constexpr Deadline() noexcept = default;
  // A time point is the deadline at it; an empty optional, none.
  constexpr Deadline(Clock::time_point when) noexcept : when_(when), set_(true) {}  // NOLINT: a value, converted freely
  constexpr Deadline(std::optional<Clock::time_point> when) noexcept  // NOLINT
      : when_(when.value_or(Clock::time_point{})), set_(when.has_value()) {}
  [[nodiscard]] static constexpr Deadline none() noexcept { return {}; }
  [[nodiscard]] static constexpr Deadline at(Clock::time_point when) noexcept { return Deadline(when); }
  [[nodiscard]] static Deadline after(Clock::duration span) noexcept { return Deadline(Clock::now() + span); }

  [[nodiscard]] constexpr bool is_set() const noexcept { return set_; }
  [[nodiscard]] constexpr explicit operator bool() const noexcept { return set_; }
  // The time point; only for a deadline that is set.
  [[nodiscard]] constexpr Clock::time_point when() const noexcept { return when_; }
  [[nodiscard]] constexpr std::optional<Clock::time_point> time_point() const noexcept {
    return set_ ? std::optional(when_) : std::nullopt;
  }

  [[nodiscard]] bool passed(Clock::time_point now = Clock::now()) const noexcept { return set_ && now >= when_; }
  // What is left of it (zero once passed); Clock::duration::max() without one.
  [[nodiscard]] Clock::duration left(Clock::time_point now = Clock::now()) const noexcept {
    if (!set_) return Clock::duration::max();
    return now >= when_ ? Clock::duration::zero() : when_ - now;
  }
  // `span`, cut to what is left of it.
  template <class Rep, class Period>
  [[nodiscard]] std::chrono::duration<Rep, Period> cap(std::chrono::duration<Rep, Period> span,
                                                       Clock::time_point now = Clock::now()) const noexcept {
    if (!set_) return span;
    const auto rest = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(left(now));
    return std::min(span, rest);
  }
  // `until`, or this deadline where it comes first.
  [[nodiscard]] constexpr Clock::time_point cap(Clock::time_point until) const noexcept {
    return set_ && when_ < until ? when_ : until;
  }
  // Whether `until` falls past it.
  [[nodiscard]] constexpr bool before(Clock::time_point until) const noexcept { return set_ && when_ < until; }
  // The earlier of the two; one that is not set binds nothing.
  [[nodiscard]] constexpr Deadline earlier(Deadline other) const noexcept {
    if (!set_) return other;
    if (!other.set_) return *this;
    return when_ <= other.when_ ? *this : other;
  }
  // The later of the two; one that is not set is later than any.
  [[nodiscard]] constexpr Deadline later(Deadline other) const noexcept {
    if (!set_ || !other.set_) return {};
    return when_ >= other.when_ ? *this : other;
  }

 private:
  Clock::time_point when_{};
  bool set_ = false;
};

}  // namespace vesk::host::runtime
