#pragma once
// What an API client needs of a credential: a bearer token for the next
// request, and a way to get a new one when Google refuses the current one.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace vesk::http {
class Client;
}

namespace vesk::google::client {

using TimePoint = std::chrono::system_clock::time_point;
// Injected so tests decide what "now" is.
using Clock = std::function<TimePoint()>;

[[nodiscard]] inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// A token that runs out within this margin counts as expired already, so it is
// replaced before it can die during a request.
inline constexpr std::chrono::seconds kExpiryMargin{225};

// When a token obtained at `obtained` that expires at `expiry` is replaced:
// kExpiryMargin before it expires, or once half its life is left when it
// lives less than twice that. A token that lives shorter than the margin
// would otherwise count as expired from the start and be fetched anew for
// every call.
[[nodiscard]] inline TimePoint renewal_time(TimePoint obtained, TimePoint expiry) {
  const auto half_life = (expiry - obtained) / 2;
  return expiry - std::min<TimePoint::duration>(kExpiryMargin, std::max<TimePoint::duration>(half_life, {}));
}

class Credentials {
 public:
  virtual ~Credentials() = default;

  // The access token to send now: the held one while it is usable, otherwise a
  // new one from Google. Throws GoogleAuthError when none can be had.
  [[nodiscard]] virtual std::string token_for_request(http::Client& http) = 0;

  // Google refused `rejected_token` (401): get a new token. False when this
  // credential has no way to get one, so the refusal stands. Throws
  // GoogleAuthError when Google refuses the attempt.
  [[nodiscard]] virtual bool refresh_after_rejection(http::Client& http, const std::string& rejected_token) = 0;
};

}  // namespace vesk::google::client
