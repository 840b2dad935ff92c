#include "credentials/scheme.hpp"

#include "credentials/bearer.hpp"
#include "json/json.hpp"

namespace vesk::credentials {
namespace {

// How an unknown "type" value reads in the refusal: texts as they are, an
// absent member or null as "None".
std::string describe(const json::Value* value) {
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_bool()) return value->get_bool() ? "True" : "False";
  return json::dump_python(*value);
}

}  // namespace

std::string write_credential_text(std::string_view type, std::string_view member, const std::string& secret) {
  json::Object object;
  object["type"] = json::String(type);
  object[member] = secret;
  return json::dump_python(object);
}

std::string read_credential_member(std::string_view json_str, std::string_view member) {
  const json::Value parsed = json::parse(json_str);
  if (!parsed.is_object()) throw CredentialFormatError("Credential text is not a JSON object");
  const json::Value* value = parsed.get_object().if_contains(member);
  const std::string name(member);
  if (value == nullptr) throw CredentialFormatError("Credential text has no \"" + name + "\" member");
  if (!value->is_string()) throw CredentialFormatError("Credential \"" + name + "\" member is not a string");
  return std::string(value->get_string());
}

std::unique_ptr<AuthenticationScheme> AuthenticationScheme::from_json(std::string_view json_str) {
  const json::Value parsed = json::parse(json_str);
  if (!parsed.is_object()) throw CredentialFormatError("Credential text is not a JSON object");
  const json::Value* type = parsed.get_object().if_contains("type");
  if (type != nullptr && type->is_string() && type->get_string() == BearerTokenAuthentication::kTypeName) {
    return BearerTokenAuthentication::from_json(json_str);
  }
  throw CredentialFormatError("Unknown authentication scheme type: " + describe(type));
}

}  // namespace vesk::credentials
