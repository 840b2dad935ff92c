#pragma once
// Outbound credentials: what a plugin presents to an outside service when it
// acts for a user. Work handed to a task worker carries the credential as JSON
// text (encrypted by the caller before it goes into the cache), and the worker
// restores it with AuthenticationScheme::from_json.

#include "http/headers.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::credentials {

// A credential text that cannot be restored: unknown "type", a missing or
// mistyped member, or a top level that is not an object. Messages never hold
// the token.
class CredentialFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class AuthenticationScheme {
 public:
  virtual ~AuthenticationScheme() = default;

  [[nodiscard]] virtual std::string get_token() const = 0;
  // Header fields to add to each outgoing request.
  [[nodiscard]] virtual http::Headers to_headers() const = 0;
  // One-line ASCII JSON text naming the concrete class under "type".
  [[nodiscard]] virtual std::string to_json() const = 0;

  // The credential of the class named by the text's "type". Throws
  // json::ParseError for text that is not JSON and CredentialFormatError
  // "Unknown authentication scheme type: <type>" ("None" when absent or null)
  // for a type this dispatcher does not know.
  [[nodiscard]] static std::unique_ptr<AuthenticationScheme> from_json(std::string_view json_str);
};

}  // namespace vesk::credentials
