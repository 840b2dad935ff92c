#include "credentials/bearer.hpp"

#include "json/json.hpp"

namespace vesk::credentials {

http::Headers BearerTokenAuthentication::to_headers() const {
  return http::Headers{{"Authorization", "Bearer " + token_}};
}

std::string BearerTokenAuthentication::to_json() const {
  json::Object object;
  object["type"] = json::String(type_name());
  object["token"] = token_;
  return json::dump_python(object);
}

std::unique_ptr<BearerTokenAuthentication> BearerTokenAuthentication::from_json(std::string_view json_str) {
  const json::Value parsed = json::parse(json_str);
  if (!parsed.is_object()) throw CredentialFormatError("Credential text is not a JSON object");
  const json::Value* token = parsed.get_object().if_contains("token");
  if (token == nullptr) throw CredentialFormatError("Credential text has no \"token\" member");
  if (!token->is_string()) throw CredentialFormatError("Credential \"token\" member is not a string");
  return std::make_unique<BearerTokenAuthentication>(std::string(token->get_string()));
}

}  // namespace vesk::credentials
