#pragma once
// Failures to get any answer at all. Messages name only the method and host:
// query strings, headers and bodies often carry credentials.

#include <stdexcept>
#include <string>

namespace vesk::http {

// No connection could be made, the connection broke, or the request could not
// be sent (bad URL, refused scheme, too many redirects).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connect or total timeout of the call ran out.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer's body grew past the request's max_response_bytes; the transfer
// was stopped there, so no more than the limit was ever held.
class ResponseTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vesk::http
