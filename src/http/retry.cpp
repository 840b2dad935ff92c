#include "http/retry.hpp"

#include "host/runtime/requester_scope.hpp"
#include "host/runtime/fiber.hpp"

#include <charconv>

namespace vesk::http {

// A fiber waiting out a back-off gives its carrier to others meanwhile.
void sleep_for(std::chrono::milliseconds delay) { host::runtime::sleep_for(delay); }

bool caller_can_wait(std::chrono::milliseconds delay) {
  host::runtime::stop_if_requester_left();
  const auto requester = host::runtime::current_requester();
  return !requester || !requester->deadline().before(std::chrono::steady_clock::now() + delay);
}

std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value) {
  // A longer ask is refused by every caller's wait limit anyway; bounding it
  // here keeps the conversion to milliseconds from overflowing.
  constexpr long long kLongestSeconds = 24LL * 60 * 60;
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  value.remove_prefix(first);
  value.remove_suffix(value.size() - value.find_last_not_of(" \t") - 1);
  if (value.front() < '0' || value.front() > '9') return std::nullopt;  // a sign, or no number
  long long seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size() || seconds > kLongestSeconds) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace vesk::http
