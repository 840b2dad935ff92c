#pragma once
// What the HR service's failures become for our callers. Messages carry the
// service's own "message" text, never a token.

#include "host/errors.hpp"

#include <string>

namespace vesk::ruvika {

// An HR API call was refused (status 400 or above): the caller sees 502 with
// the service's status and message, since the fault is not in their request.
class RuvikaStatusError : public host::VeskException {
 public:
  RuvikaStatusError(int upstream_status, const std::string& message)
      : host::VeskException("Ruvika API answered " + std::to_string(upstream_status) + ": " + message, 502),
        upstream_status_(upstream_status) {}
  [[nodiscard]] int upstream_status() const noexcept { return upstream_status_; }

 private:
  int upstream_status_;
};

// The HR service could not be reached or renewing the tokens failed
// ("Failed to refresh integration token: ..."); 502 as well.
class RuvikaRequestError : public host::VeskException {
 public:
  explicit RuvikaRequestError(const std::string& message) : host::VeskException(message, 502) {}
};

// A stored credential that no renewal can mend: 401 naming the account. Its
// user removes the integration (which asks nothing of the service) and links
// the account again; a new link of an account still linked is refused.
[[nodiscard]] inline host::UnauthorizedException relink_needed(const std::string& user_identifier,
                                                               const std::string& why) {
  return host::UnauthorizedException("The Ruvika credential of " + user_identifier + " " + why +
                                     ": remove the integration and link the Ruvika account again");
}

}  // namespace vesk::ruvika
