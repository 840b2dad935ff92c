#include "google/credentials/service_account.hpp"

#include "credentials/scheme.hpp"
#include "google/client/errors.hpp"
#include "host/config_service.hpp"
#include "json/json.hpp"

#include <exception>
#include <stdexcept>

namespace vesk::google::credentials {
namespace {

constexpr const char* kKeySetting = "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL";
constexpr const char* kSubjectSetting = "GOOGLE_SERVICE_ACCOUNT_SUBJECT";

std::string trimmed(std::string text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::shared_ptr<const ServiceAccountSetting> ServiceAccountSetting::from_config(const host::ConfigService& config) {
  auto setting = std::make_shared<ServiceAccountSetting>();
  setting->subject = trimmed(config.get_string(kSubjectSetting, ""));
  json::Value key;
  try {
    key = json::parse(trimmed(config.get_string(kKeySetting, "")));
  } catch (const json::ParseError&) {
    // The parser's message may quote the key's text; it is not passed on.
    setting->key_failure =
        std::make_exception_ptr(client::ServiceAccountKeyError(std::string(kKeySetting) + " is not valid JSON"));
    return setting;
  }
  if (!key.is_object()) {
    setting->key_failure =
        std::make_exception_ptr(client::ServiceAccountKeyError(std::string(kKeySetting) + " is not a JSON object"));
    return setting;
  }
  try {
    setting->key = client::ServiceAccountKey::from_json(key.as_object());
  } catch (...) {
    setting->key_failure = std::current_exception();
  }
  return setting;
}

ServiceAccountGoogleCredentials::ServiceAccountGoogleCredentials(
    std::shared_ptr<const ServiceAccountSetting> account, std::vector<std::string> scopes,
    std::shared_ptr<client::ServiceAccountTokenCache> token_cache)
    : scopes_(std::move(scopes)), token_cache_(std::move(token_cache)), account_(std::move(account)) {
  if (!account_) throw std::invalid_argument("service-account credentials need the service-account setting");
}

std::shared_ptr<client::Credentials> ServiceAccountGoogleCredentials::get_credentials() const {
  if (!account_->key) std::rethrow_exception(account_->key_failure);
  client::ServiceAccountCredentials account(*account_->key, scopes_, token_cache_);
  return std::make_shared<client::ServiceAccountCredentials>(account.with_subject(account_->subject));
}

std::string ServiceAccountGoogleCredentials::to_json() const {
  json::Array scopes;
  for (const auto& scope : scopes_) scopes.emplace_back(scope);
  json::Object out;
  out["type"] = "ServiceAccountGoogleCredentials";
  out["scopes"] = std::move(scopes);
  // The private key stays in the settings: whoever reads this form has its own.
  out["config_data"] = json::Object{{kSubjectSetting, account_->subject}};
  return json::dump_python(out);
}

std::unique_ptr<ServiceAccountGoogleCredentials> ServiceAccountGoogleCredentials::from_json(
    std::string_view json_str, std::shared_ptr<const ServiceAccountSetting> account) {
  const json::Value document = json::parse(json_str);
  const auto* object = document.if_object();
  if (object == nullptr) throw vesk::credentials::CredentialFormatError("a Google credential must be a JSON object");
  const auto* scopes = object->if_contains("scopes");
  if (scopes == nullptr) throw vesk::credentials::CredentialFormatError("missing key: 'scopes'");
  if (!scopes->is_array()) throw vesk::credentials::CredentialFormatError("'scopes' must be a list of text");
  std::vector<std::string> list;
  for (const auto& scope : scopes->as_array()) {
    if (!scope.is_string()) throw vesk::credentials::CredentialFormatError("'scopes' must be a list of text");
    list.emplace_back(scope.as_string());
  }
  return std::make_unique<ServiceAccountGoogleCredentials>(std::move(account), std::move(list));
}

}  // namespace vesk::google::credentials
