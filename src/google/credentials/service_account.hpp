#pragma once
// The server's Google service account, delegated to the Workspace user named
// by GOOGLE_SERVICE_ACCOUNT_SUBJECT. Key and subject are read and parsed once
// (ServiceAccountSetting); a missing or bad key is reported when a credential
// is asked for, so a server without one still starts.

#include "google/credentials/auth.hpp"
#include "google/client/service_account.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::google::credentials {

// GOOGLE_SERVICE_ACCOUNT_CREDENTIAL (JSON, trimmed) and
// GOOGLE_SERVICE_ACCOUNT_SUBJECT (trimmed; empty acts as the account itself).
struct ServiceAccountSetting {
  std::optional<client::ServiceAccountKey> key;
  // Why there is no key (names the setting, never quotes the key): thrown
  // when a credential is asked for.
  std::exception_ptr key_failure;
  std::string subject;

  [[nodiscard]] static std::shared_ptr<const ServiceAccountSetting> from_config(const host::ConfigService& config);
};

class ServiceAccountGoogleCredentials final : public GoogleCredentials {
 public:
  // `token_cache` keeps access tokens between per-request objects; null: none
  // is kept beyond this object. Throws std::invalid_argument without `account`.
  ServiceAccountGoogleCredentials(std::shared_ptr<const ServiceAccountSetting> account, std::vector<std::string> scopes,
                                  std::shared_ptr<client::ServiceAccountTokenCache> token_cache = nullptr);

  [[nodiscard]] const std::vector<std::string>& scopes() const noexcept { return scopes_; }
  [[nodiscard]] const std::shared_ptr<const ServiceAccountSetting>& account() const noexcept { return account_; }

  // client::ServiceAccountKeyError naming the setting when the key is missing
  // or not a JSON object, or lacks what signing needs.
  [[nodiscard]] std::shared_ptr<client::Credentials> get_credentials() const override;

  // {"type": "ServiceAccountGoogleCredentials", "scopes", "config_data":
  // {"GOOGLE_SERVICE_ACCOUNT_SUBJECT"}}: never the key.
  [[nodiscard]] std::string to_json() const override;

  // From "scopes" of the text, with `account`'s key and subject.
  [[nodiscard]] static std::unique_ptr<ServiceAccountGoogleCredentials> from_json(
      std::string_view json_str, std::shared_ptr<const ServiceAccountSetting> account);

 private:
  std::vector<std::string> scopes_;
  std::shared_ptr<client::ServiceAccountTokenCache> token_cache_;
  std::shared_ptr<const ServiceAccountSetting> account_;
};

}  // namespace vesk::google::credentials
