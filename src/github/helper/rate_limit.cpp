#include "github/helper/rate_limit.hpp"

#include "github/helper/errors.hpp"

#include <charconv>

namespace vesk::github {
namespace {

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
    if (const auto seconds = number_header(response, "retry-after")) return std::chrono::seconds(*seconds);
    if (number_header(response, "x-ratelimit-remaining") == 0) {
      if (const auto reset = number_header(response, "x-ratelimit-reset")) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return std::chrono::seconds(std::max(0LL, *reset - now.count()));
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
