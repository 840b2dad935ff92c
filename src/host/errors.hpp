#pragma once
// Exceptions that carry the HTTP status the caller sees. The web layer answers
// them as {"detail": message}; work the runtime stopped or turned away
// (host/runtime/work_stopped.hpp) is answered by its reason; anything else
// becomes a generic 500.

#include "json/json.hpp"

#include <stdexcept>
#include <string>

namespace vesk::host {

class VeskException : public std::runtime_error {
 public:
  explicit VeskException(std::string message, int status_code = 500, json::Value extra_info = nullptr)
      : std::runtime_error(std::move(message)), status_code_(status_code), extra_info_(std::move(extra_info)) {}

  [[nodiscard]] int status_code() const noexcept { return status_code_; }
  [[nodiscard]] const json::Value& extra_info() const noexcept { return extra_info_; }
  [[nodiscard]] std::string message() const { return what(); }

 private:
  int status_code_;
  json::Value extra_info_;
};

class UnauthorizedException : public VeskException {
 public:
  explicit UnauthorizedException(std::string message = "Unauthorized") : VeskException(std::move(message), 401) {}
};

class NotFoundException : public VeskException {
 public:
  explicit NotFoundException(std::string message = "Not found") : VeskException(std::move(message), 404) {}
};

class UserAlreadyExistsException : public VeskException {
 public:
  explicit UserAlreadyExistsException(std::string message = "User already exists")
      : VeskException(std::move(message), 409) {}
};

// An unknown or disabled client presenting an API key: the caller is not
// authenticated, so 401 like every other failed credential check.
class InvalidClientException : public VeskException {
 public:
  explicit InvalidClientException(std::string message = "Invalid client") : VeskException(std::move(message), 401) {}
};

// Bad input that no record validation caught (wrong filter value kinds and the like).
class BadRequestException : public VeskException {
 public:
  explicit BadRequestException(std::string message) : VeskException(std::move(message), 400) {}
};

}  // namespace vesk::host
