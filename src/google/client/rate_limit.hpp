#pragma once
// How long to wait before calling Google again after it said "too many": 429,
// or 403 with the reason "rateLimitExceeded" or "userRateLimitExceeded".
// Google asks for exponential back-off rather than naming a wait.

#include <chrono>
#include <exception>
#include <optional>

namespace vesk::google::client {

// For host::runtime::FanOutOptions::retry_after: 1 s, 2 s, 4 s, ... by attempt
// for a rate-limit failure; none for anything else.
[[nodiscard]] std::optional<std::chrono::milliseconds> google_retry_after(const std::exception_ptr& failure,
                                                                          int attempt);

}  // namespace vesk::google::client
