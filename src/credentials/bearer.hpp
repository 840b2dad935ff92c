#pragma once
// A bearer token sent as "Authorization: Bearer <token>".

#include "credentials/scheme.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::credentials {

class BearerTokenAuthentication : public AuthenticationScheme {
 public:
  static constexpr std::string_view kTypeName = "BearerTokenAuthentication";

  // The token is kept exactly as given; its content is not checked.
  explicit BearerTokenAuthentication(std::string token) : token_(std::move(token)) {}

  [[nodiscard]] const std::string& token() const noexcept { return token_; }

  [[nodiscard]] std::string get_token() const override { return token_; }
  // Exactly one field: "Authorization" = "Bearer " + token, nothing trimmed.
  [[nodiscard]] http::Headers to_headers() const override;
  // {"type": "<class name>", "token": "<token>"}, non-ASCII as \u escapes.
  [[nodiscard]] std::string to_json() const override;

  // The token of the text's "token" member; "type" is not looked at, other
  // members are ignored. Throws json::ParseError for text that is not JSON,
  // CredentialFormatError for a missing or non-text "token".
  [[nodiscard]] static std::unique_ptr<BearerTokenAuthentication> from_json(std::string_view json_str);

 protected:
  // The class name written under "type"; a derived credential names itself.
  [[nodiscard]] virtual std::string_view type_name() const { return kTypeName; }

 private:
  std::string token_;
};

}  // namespace vesk::credentials
