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

// The credential texts of the single-secret schemes: {"type": <class name>,
// <member>: <secret>}. One writer and one reader, so every such scheme words
// its refusals alike and none of them can put the secret in one.

// {"type": "<type>", "<member>": "<secret>"} on one line, non-ASCII as \u escapes.
[[nodiscard]] std::string write_credential_text(std::string_view type, std::string_view member,
                                                const std::string& secret);
// The text member `member` of a credential text; "type" and other members are
// not looked at. Throws json::ParseError for text that is not JSON,
// CredentialFormatError for a top level that is not an object or a missing or
// non-text member.
[[nodiscard]] std::string read_credential_member(std::string_view json_str, std::string_view member);

}  // namespace vesk::credentials
