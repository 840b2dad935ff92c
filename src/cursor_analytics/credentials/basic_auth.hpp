#pragma once
// An API key sent by HTTP Basic authentication, the key as the user name and
// an empty password: "Authorization: Basic base64(<key>:)".

#include "credentials/scheme.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::cursor_analytics::credentials {

class BasicAuthAuthentication : public vesk::credentials::AuthenticationScheme {
 public:
  static constexpr std::string_view kTypeName = "BasicAuthAuthentication";

  // The key is kept exactly as given: not trimmed, and neither emptiness nor a
  // colon inside it is refused.
  explicit BasicAuthAuthentication(std::string api_key) : api_key_(std::move(api_key)) {}

  [[nodiscard]] const std::string& get_api_key() const noexcept { return api_key_; }
  // The key itself, unencoded.
  [[nodiscard]] std::string get_token() const override { return api_key_; }
  // Exactly one field: "Authorization" = "Basic " + standard Base64 of the
  // UTF-8 bytes of key + ":".
  [[nodiscard]] http::Headers to_headers() const override;
  // {"type": "BasicAuthAuthentication", "api_key": "<key>"}, non-ASCII as \u escapes.
  [[nodiscard]] std::string to_json() const override;

  // The key of the text's "api_key" member; "type" is not looked at. Throws
  // json::ParseError for text that is not JSON, CredentialFormatError for a
  // top level that is not an object or a missing or non-text "api_key". The
  // base's from_json does not restore this kind: nothing hands it to a worker.
  [[nodiscard]] static std::unique_ptr<BasicAuthAuthentication> from_json(std::string_view json_str);

 private:
  std::string api_key_;
};

}  // namespace vesk::cursor_analytics::credentials
