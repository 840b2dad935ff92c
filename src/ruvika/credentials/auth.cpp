#include "ruvika/credentials/auth.hpp"

#include "credentials/scopes.hpp"

#include <stdexcept>

namespace vesk::ruvika::credentials {
namespace {

std::optional<std::string> text_member(const json::Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

http::Headers RuvikaCredentials::get_headers() const {
  return http::Headers{{"Authorization", "Bearer " + access_token.value_or("")},
                       {"Tenant", tenant.value_or("")},
                       {"Content-Type", "application/json"}};
}

json::Object RuvikaCredentials::get_auth_data() const {
  const auto value = [](const std::optional<std::string>& text) -> json::Value {
    return text ? json::Value(*text) : json::Value(nullptr);
  };
  return json::Object{
      {"access_token", value(access_token)}, {"refresh_token", value(refresh_token)}, {"tenant", value(tenant)}};
}

RuvikaCredentials RuvikaCredentials::from_stored(const host::store::ThirdPartyIntegrationAuth& integration) {
  const json::Object data = read_auth_string(integration.auth_string);
  return RuvikaCredentials{text_member(data, "access_token"), text_member(data, "refresh_token"),
                           text_member(data, "tenant"), integration};
}

json::Object build_auth_data(json::Object token_answer, const std::string& tenant, common::oauth::TimePoint now) {
  // Assigning keeps an existing member's place; a new one goes last.
  token_answer["tenant"] = tenant;
  if (!text_member(token_answer, "access_token").value_or("").empty()) {
    if (const auto expires_at = common::oauth::expiry_from_answer(token_answer, now)) {
      token_answer["expires_at"] = common::oauth::format_expiry(*expires_at);
    }
  } else {
    // No access token to use: due at once, so the next read of the
    // integration renews with the refresh token this answer holds (a call
    // renews a text without one before sending anything).
    token_answer["expires_at"] = common::oauth::format_expiry(now);
  }
  return token_answer;
}

std::string write_auth_string(const json::Object& auth_data) { return json::dump_python(auth_data); }

std::vector<std::string> split_scope(const json::Object& token_answer) {
  return vesk::credentials::split_at_every(text_member(token_answer, "scope").value_or(""), ',');
}

json::Object read_auth_string(const std::optional<std::string>& auth_string) {
  json::Value value;
  try {
    value = json::parse(auth_string.value_or(""));
  } catch (const json::ParseError&) {
    throw std::invalid_argument("The stored Ruvika credential is not JSON");
  }
  if (!value.is_object()) throw std::invalid_argument("The stored Ruvika credential is not a JSON object");
  return std::move(value.as_object());
}

std::optional<common::oauth::TimePoint> stored_expiry(const json::Object& auth_data) {
  const auto text = text_member(auth_data, "expires_at");
  return text ? common::oauth::parse_expiry(*text) : std::nullopt;
}

}  // namespace vesk::ruvika::credentials
