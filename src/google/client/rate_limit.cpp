#include "google/client/rate_limit.hpp"

#include "google/client/errors.hpp"

#include <algorithm>

namespace vesk::google::client {

std::optional<std::chrono::milliseconds> google_retry_after(const std::exception_ptr& failure, int attempt) {
  try {
    std::rethrow_exception(failure);
  } catch (const GoogleApiError& error) {
    const bool limited =
        error.google_status() == 429 ||
        (error.google_status() == 403 && (error.reason() == "rateLimitExceeded" || error.reason() == "userRateLimitExceeded"));
    if (!limited) return std::nullopt;
    return std::chrono::seconds(1LL << std::clamp(attempt - 1, 0, 6));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk::google::client
