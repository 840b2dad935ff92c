#include "cursor_analytics/credentials/basic_auth.hpp"

#include "host/crypto/base64.hpp"

namespace vesk::cursor_analytics::credentials {

http::Headers BasicAuthAuthentication::to_headers() const {
  return http::Headers{{"Authorization", "Basic " + host::crypto::base64_encode(api_key_ + ":")}};
}

std::string BasicAuthAuthentication::to_json() const {
  return vesk::credentials::write_credential_text(kTypeName, "api_key", api_key_);
}

std::unique_ptr<BasicAuthAuthentication> BasicAuthAuthentication::from_json(std::string_view json_str) {
  return std::make_unique<BasicAuthAuthentication>(vesk::credentials::read_credential_member(json_str, "api_key"));
}

}  // namespace vesk::cursor_analytics::credentials
