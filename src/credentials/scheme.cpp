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
