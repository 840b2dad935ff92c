#include "github/services/rate_limit.hpp"

#include "github/services/errors.hpp"
#include "http/retry.hpp"

#include <charconv>

namespace vesk::github {
namespace {

constexpr long long kLongestResetWaitSeconds = 24LL * 60 * 60;

std::optional<long long> number_header(const http::Response& response, std::string_view name) {
  const auto text = response.header(name);
  if (!text) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::chrono::milliseconds> github_retry_after(const std::exception_ptr& failure, int) {
  try {
    std::rethrow_exception(failure);
  } catch (const GithubApiError& error) {
    const auto& response = error.response();
    if (response.status != 429 && response.status != 403) return std::nullopt;
    // A Retry-After that asks for no usable wait is GitHub's refusal, not leave to try again at once.
    if (const auto asked = response.header("retry-after")) return http::retry_after_wait(*asked);
    if (number_header(response, "x-ratelimit-remaining") == 0) {
      if (const auto reset = number_header(response, "x-ratelimit-reset")) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // A reset moment more than a day away is no wait anyone takes (nor fits in milliseconds).
        if (*reset <= now.count()) return std::chrono::milliseconds(0);
        if (*reset - now.count() > kLongestResetWaitSeconds) return std::nullopt;
        return std::chrono::seconds(*reset - now.count());
      }
      return std::chrono::minutes(1);
    }
    if (response.status == 429) return std::chrono::minutes(1);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::string github_fan_out_key(std::string_view digest) { return "github:" + std::string(digest); }

}  // namespace vesk::github
