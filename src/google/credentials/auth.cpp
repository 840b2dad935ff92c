#include "google/credentials/auth.hpp"

#include "credentials/scheme.hpp"
#include "google/credentials/auth_string.hpp"
#include "google/credentials/service_account.hpp"
#include "google/client/date_time.hpp"
#include "google/client/endpoints.hpp"
#include "google/client/user_credentials.hpp"
#include "host/config_service.hpp"
#include "json/json.hpp"

#include <stdexcept>

namespace vesk::google::credentials {
namespace {

const json::Object& as_object(const json::Value& document) {
  const auto* object = document.if_object();
  if (object == nullptr) throw vesk::credentials::CredentialFormatError("a Google credential must be a JSON object");
  return *object;
}

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

ClientSettingsPtr checked(ClientSettingsPtr client) {
  if (!client) throw std::invalid_argument("Google credentials need the OAuth client settings");
  return client;
}

}  // namespace

std::shared_ptr<const GoogleClientSettings> GoogleClientSettings::from_config(const host::ConfigService& config) {
  const long limit = config.get_int(std::string(kMaxTransferBytesSetting),
                                    static_cast<long>(client::kDefaultMaxTransferBytes));
  if (limit <= 0) throw std::invalid_argument(std::string(kMaxTransferBytesSetting) + " must be a positive number of bytes");
  return std::make_shared<const GoogleClientSettings>(GoogleClientSettings{
      // Unset, renewal would have nowhere to go; the stored grants are Google's.
      .token_uri = config.get_string("GOOGLE_TOKEN_URI", std::string(client::kTokenUri)),
      .client_id = config.get_string("GOOGLE_CLIENT_ID"),
      .client_secret = config.get_string("GOOGLE_CLIENT_SECRET"),
      .max_transfer_bytes = static_cast<std::size_t>(limit)});
}

GoogleCredentials::GoogleCredentials(std::optional<std::string> token, std::optional<std::string> refresh_token,
                                     const std::optional<std::string>& expiry, ClientSettingsPtr client)
    : token_(std::move(token)), refresh_token_(std::move(refresh_token)), client_(checked(std::move(client))) {
  if (expiry) expiry_ = client::TimePoint(client::parse_iso8601(*expiry).utc());
}

std::shared_ptr<client::Credentials> GoogleCredentials::get_credentials() const {
  std::call_once(made_, [this] {
    auto made = std::make_shared<client::UserCredentials>(client::UserCredentialsData{
        .token = token_,
        .refresh_token = refresh_token_,
        .token_uri = client_->token_uri,
        .client_id = client_->client_id,
        .client_secret = client_->client_secret,
        .expiry = expiry_});
    if (renewer_) made->set_renewer(renewer_);
    shared_ = std::move(made);
  });
  return shared_;
}

std::string GoogleCredentials::to_json() const {
  json::Object out;
  out["type"] = "GoogleCredentials";
  out["token"] = text_or_null(token_);
  out["refresh_token"] = text_or_null(refresh_token_);
  out["expiry"] = expiry_ ? json::Value(client::format_with_offset(*expiry_, kTimezoneOffset)) : json::Value(nullptr);
  // The client secret stays in the settings: whoever reads this form has its own.
  out["config_data"] =
      json::Object{{"GOOGLE_TOKEN_URI", client_->token_uri}, {"GOOGLE_CLIENT_ID", client_->client_id}};
  return json::dump_python(out);
}

std::unique_ptr<GoogleCredentials> GoogleCredentials::from_json(std::string_view json_str, ClientSettingsPtr client,
                                                                std::shared_ptr<const ServiceAccountSetting> account) {
  const json::Value document = json::parse(json_str);
  const json::Object& object = as_object(document);
  if (const auto* type = object.if_contains("type");
      type != nullptr && type->is_string() && type->as_string() == "ServiceAccountGoogleCredentials") {
    return ServiceAccountGoogleCredentials::from_json(json_str, std::move(account));
  }
  auto token = read_text_or_null(object, "token", /*strict=*/true);
  auto refresh_token = read_text_or_null(object, "refresh_token", /*strict=*/true);
  const auto expiry = read_text_or_null(object, "expiry", /*strict=*/true);
  return std::make_unique<GoogleCredentials>(std::move(token), std::move(refresh_token), expiry, std::move(client));
}

}  // namespace vesk::google::credentials
