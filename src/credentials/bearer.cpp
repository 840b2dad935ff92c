#include "credentials/bearer.hpp"

namespace vesk::credentials {

http::Headers BearerTokenAuthentication::to_headers() const {
  return http::Headers{{"Authorization", "Bearer " + token_}};
}

std::string BearerTokenAuthentication::to_json() const { return write_credential_text(type_name(), "token", token_); }

std::unique_ptr<BearerTokenAuthentication> BearerTokenAuthentication::from_json(std::string_view json_str) {
  return std::make_unique<BearerTokenAuthentication>(read_credential_member(json_str, "token"));
}

}  // namespace vesk::credentials
