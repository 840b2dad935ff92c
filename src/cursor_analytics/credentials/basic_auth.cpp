#include "cursor_analytics/credentials/basic_auth.hpp"

#include "host/crypto/base64.hpp"
#include "json/json.hpp"

namespace vesk::cursor_analytics::credentials {

http::Headers BasicAuthAuthentication::to_headers() const {
  return http::Headers{{"Authorization", "Basic " + host::crypto::base64_encode(api_key_ + ":")}};
}

std::string BasicAuthAuthentication::to_json() const {
  json::Object object;
  object["type"] = json::String(kTypeName);
  object["api_key"] = api_key_;
  return json::dump_python(object);
}

std::unique_ptr<BasicAuthAuthentication> BasicAuthAuthentication::from_json(std::string_view json_str) {
  const json::Value parsed = json::parse(json_str);
  if (!parsed.is_object()) throw vesk::credentials::CredentialFormatError("Credential text is not a JSON object");
  const json::Value* api_key = parsed.get_object().if_contains("api_key");
  if (api_key == nullptr) throw vesk::credentials::CredentialFormatError("Credential text has no \"api_key\" member");
  if (!api_key->is_string()) throw vesk::credentials::CredentialFormatError("Credential \"api_key\" member is not a string");
  return std::make_unique<BasicAuthAuthentication>(std::string(api_key->get_string()));
}

}  // namespace vesk::cursor_analytics::credentials
