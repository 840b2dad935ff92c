#pragma once
// Exception raised when Twitter API returns an error.

#include "host/errors.hpp"

#include <string>

namespace vesk::twitter {

class TwitterException : public host::VeskException {
 public:
  explicit TwitterException(const std::string& validation_message)
      : host::VeskException("Invalid Twitter API response: " + validation_message, 400) {}
};

}  // namespace vesk::twitter
