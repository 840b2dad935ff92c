#include "credentials/token_lifetime.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vesk::credentials {

std::optional<std::chrono::seconds> read_expires_in(const json::Object& answer, std::chrono::seconds longest) {
  const auto* expires_in = answer.if_contains("expires_in");
  if (expires_in == nullptr) return std::nullopt;
  const std::int64_t kLongest = std::clamp<std::int64_t>(longest.count(), 0, kLongestTokenLifetime.count());
  // Each kind on its own: through a double an unsigned beyond the signed
  // range could turn negative, and a huge double cannot be cast at all.
  if (const auto* whole = expires_in->if_int64()) {
    return std::chrono::seconds(std::clamp<std::int64_t>(*whole, 0, kLongest));
  }
  if (const auto* big = expires_in->if_uint64()) {
    return std::chrono::seconds(*big > static_cast<std::uint64_t>(kLongest) ? kLongest : static_cast<std::int64_t>(*big));
  }
  if (const auto* real = expires_in->if_double()) {
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::clamp(std::floor(*real), 0.0, static_cast<double>(kLongest))));
  }
  return std::nullopt;
}

}  // namespace vesk::credentials
