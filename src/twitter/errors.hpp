#pragma once
// Exception raised when Twitter API returns an error.

#include "host/errors.hpp"
#include "web/errors.hpp"

#include <optional>
#include <string>

namespace vesk::twitter {

class TwitterException : public host::VeskException {
 public:
  explicit TwitterException(const std::string& validation_message)
      : host::VeskException("Invalid Twitter API response: " + validation_message, 400) {}
};

// X refused a call or gave no usable answer. X's own 4xx status reaches the
// caller with X's message (429 with X's Retry-After, when it sent one, so the
// caller knows when to come back); a 5xx status or no answer at all is 502,
// since the fault is not in the caller's request.
class TwitterApiError : public web::HttpError {
 public:
  // `x_status` 0: no answer came.
  TwitterApiError(int x_status, const std::string& message, const std::optional<std::string>& retry_after = {});

  [[nodiscard]] int x_status() const noexcept { return x_status_; }

 private:
  int x_status_;
};

}  // namespace vesk::twitter
