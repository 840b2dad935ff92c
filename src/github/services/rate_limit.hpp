#pragma once
// How long GitHub asked a caller to wait. GitHub answers 429, or 403 with
// "x-ratelimit-remaining: 0" or a "retry-after" header, when a token went too
// fast; such a call may be tried again after the wait. Any other 403 is a
// refusal and stands.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

// The wait GitHub asked for with the failure of a fan-out item, for
// host::runtime::FanOutOptions::retry_after: "retry-after" seconds, else until
// "x-ratelimit-reset" when no calls remain, else a minute for a bare 429
// (GitHub's advice). None for anything else.
[[nodiscard]] std::optional<std::chrono::milliseconds> github_retry_after(const std::exception_ptr& failure,
                                                                          int attempt);

// The key the GitHub fan-outs of one token share their bound under, from the
// token's digest (token_digest), never the token.
[[nodiscard]] std::string github_fan_out_key(std::string_view digest);

}  // namespace vesk::github
