#pragma once
// Failures to get any answer at all. Messages name only the method and host:
// query strings, headers and bodies often carry credentials.

#include "host/errors.hpp"

#include <stdexcept>
#include <string>

namespace vesk::http {

// No connection could be made, the connection broke, or the request could not
// be sent (bad URL, refused scheme, too many redirects).
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(const std::string& message, bool request_sent = false)
      : std::runtime_error(message), request_sent_(request_sent) {}

  // Whether any of the request had gone out before the failure: the service
  // may have acted on it (a connection cut while the answer was awaited).
  // False when nothing was written (a connection refused, an unknown host).
  [[nodiscard]] bool request_sent() const noexcept { return request_sent_; }

 private:
  bool request_sent_;
};

// The connect or total timeout of the call ran out.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& message, bool request_sent = false)
      : std::runtime_error(message), request_sent_(request_sent) {}

  // Whether the request had gone out before the time ran out: the service
  // may have acted on it, and only its answer is missing.
  [[nodiscard]] bool request_sent() const noexcept { return request_sent_; }

 private:
  bool request_sent_;
};

// The answer's body grew past the request's max_response_bytes; the transfer
// was stopped there, so no more than the limit was ever held.
class ResponseTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer's decoded body grew past VESK_MAX_RESPONSE_BYTES, the bound of
// every call that names no limit of its own: what a service sent is refused
// (502, naming the setting) after at most that many bytes were held, however
// little it sent compressed.
class ResponseOverCapError : public host::VeskException {
 public:
  explicit ResponseOverCapError(const std::string& message) : host::VeskException(message, 502) {}
};

}  // namespace vesk::http
