#pragma once
// How long a token endpoint says its token lives ("expires_in"). Every
// answer is read the same bounded way, whichever provider sent it and
// whichever of our parts reads it: any JSON number may arrive, and one taken
// as it is would wrap an expiry or hand a client a lifetime no token has.

#include "json/json.hpp"

#include <chrono>
#include <optional>

namespace vesk::credentials {

// The longest lifetime a token answer is believed.
inline constexpr std::chrono::seconds kLongestTokenLifetime{366LL * 24 * 3600};

// The answer's "expires_in" in whole seconds (a fraction rounded down), from
// 0 (a negative number: already expired) to `longest`, which a provider that
// documents how long its tokens live sets to that. Nothing when it is absent
// or not a number: the answer then says nothing about the token's lifetime,
// and each reader falls back as it would without it.
[[nodiscard]] std::optional<std::chrono::seconds> read_expires_in(
    const json::Object& answer, std::chrono::seconds longest = kLongestTokenLifetime);

}  // namespace vesk::credentials
