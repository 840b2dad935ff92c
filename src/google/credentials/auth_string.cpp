#include "google/credentials/auth_string.hpp"

#include "credentials/scheme.hpp"
#include "google/client/date_time.hpp"
#include "json/json.hpp"

namespace vesk::google::credentials {
std::optional<std::string> read_text_or_null(const json::Object& object, std::string_view name, bool strict) {
  const auto* value = object.if_contains(name);
  if (value == nullptr) {
    if (strict) throw vesk::credentials::CredentialFormatError("missing key: '" + std::string(name) + "'");
    return std::nullopt;
  }
  if (value->is_null()) return std::nullopt;
  if (!value->is_string()) throw vesk::credentials::CredentialFormatError("'" + std::string(name) + "' must be text or null");
  return std::string(value->as_string());
}

std::string write_auth_string(const std::string& access_token, const std::optional<std::string>& refresh_token,
                              const std::optional<client::TimePoint>& expiry) {
  json::Object data;
  data["access_token"] = access_token;
  data["refresh_token"] = refresh_token ? json::Value(*refresh_token) : json::Value(nullptr);
  data["expiry"] = expiry ? json::Value(client::format_utc_naive(*expiry)) : json::Value(nullptr);
  return json::dump_python(data);
}

GoogleAuthData read_auth_string(std::string_view text, bool strict) {
  const json::Value document = json::parse(text);
  const auto* object = document.if_object();
  if (object == nullptr) throw vesk::credentials::CredentialFormatError("a Google auth string must be a JSON object");
  return {read_text_or_null(*object, "access_token", strict), read_text_or_null(*object, "refresh_token", strict),
          read_text_or_null(*object, "expiry", strict)};
}

}  // namespace vesk::google::credentials
