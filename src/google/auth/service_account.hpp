#pragma once
// The server's Google service account, delegated to the Workspace user named
// by GOOGLE_SERVICE_ACCOUNT_SUBJECT. Key and subject are read from the settings
// each time a Google credential is made, so a changed setting applies at once.

#include "google/auth/auth.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::google::client {
class ServiceAccountTokenCache;
}

namespace vesk::google::auth {

class ServiceAccountGoogleCredentials final : public GoogleCredentials {
 public:
  // `token_cache` keeps access tokens between per-request objects; null: none
  // is kept beyond this object.
  ServiceAccountGoogleCredentials(const host::ConfigService& config, std::vector<std::string> scopes,
                                  std::shared_ptr<client::ServiceAccountTokenCache> token_cache = nullptr);

  [[nodiscard]] const std::vector<std::string>& scopes() const noexcept { return scopes_; }

  // The key is GOOGLE_SERVICE_ACCOUNT_CREDENTIAL (JSON, trimmed), the subject
  // GOOGLE_SERVICE_ACCOUNT_SUBJECT (trimmed; empty acts as the account
  // itself). client::ServiceAccountKeyError naming the setting when the key
  // is missing or not a JSON object, or lacks what signing needs.
  [[nodiscard]] std::shared_ptr<client::Credentials> get_credentials() const override;

  // {"type": "ServiceAccountGoogleCredentials", "scopes", "config_data":
  // {"GOOGLE_SERVICE_ACCOUNT_SUBJECT"}}: never the key.
  [[nodiscard]] std::string to_json() const override;

  // From "scopes" of the text, with `config` for key and subject.
  [[nodiscard]] static std::unique_ptr<ServiceAccountGoogleCredentials> from_json(
      std::string_view json_str, const host::ConfigService& config);

 private:
  std::vector<std::string> scopes_;
  std::shared_ptr<client::ServiceAccountTokenCache> token_cache_;
};

}  // namespace vesk::google::auth
