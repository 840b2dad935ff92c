#pragma once
// Exceptions that carry their own web answer. A route or middleware throws one
// and the application turns it into the answer; other modules add their own
// kinds (a validation failure with its list of errors) by deriving from
// ErrorAnswer, or register a mapper on the App for types they cannot derive.

#include "web/headers.hpp"
#include "web/response.hpp"

#include <stdexcept>
#include <string>

namespace vesk::web {

class ErrorAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The answer the caller gets. Must not throw.
  [[nodiscard]] virtual Response to_response() const = 0;
};

// A status with {"detail": detail} and optional extra header fields.
class HttpError : public ErrorAnswer {
 public:
  HttpError(int status, std::string detail, Headers headers = {});

  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] Response to_response() const override;

 private:
  int status_;
  std::string detail_;
  Headers headers_;
};

}  // namespace vesk::web
