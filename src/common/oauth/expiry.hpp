#pragma once
// When a stored access token stops working. Kept in the stored credential as
// an ISO 8601 UTC time ("2026-12-12T22:05:00Z", microseconds after a point
// when not zero), so every server reads the same instant whatever its time
// zone.

#include "credentials/token_lifetime.hpp"
#include "json/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::common::oauth {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// Tokens this close to their expiry are renewed before use, so a request
// never starts with a token that lapses on its way.
inline constexpr std::chrono::seconds kExpiryMargin{60};

[[nodiscard]] std::string format_expiry(TimePoint at);
// Reads format_expiry's form; a time without zone designator is read as UTC.
// Nothing for any other text.
[[nodiscard]] std::optional<TimePoint> parse_expiry(std::string_view text);

// now + the answer's "expires_in" as credentials::read_expires_in reads it
// (bounded, by `longest` too); nothing when it holds no usable lifetime.
[[nodiscard]] std::optional<TimePoint> expiry_from_answer(
    const json::Object& answer, TimePoint now,
    std::chrono::seconds longest = credentials::kLongestTokenLifetime);

// Whether a token expiring at `expires_at` (nothing: unknown) must be renewed
// at `now`: unknown, past, or within kExpiryMargin.
[[nodiscard]] bool needs_renewal(const std::optional<TimePoint>& expires_at, TimePoint now);

[[nodiscard]] inline TimePoint now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

}  // namespace vesk::common::oauth
