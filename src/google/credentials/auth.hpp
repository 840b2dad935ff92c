#pragma once
// The outbound credential of the Google routes: a user's OAuth 2.0 tokens plus
// the OAuth client they belong to. Its JSON form carries it to task workers;
// the form holds neither the client secret nor a service-account key, so a
// worker takes those from its own settings, read once at its start.

#include "google/client/api_client.hpp"
#include "google/client/credentials.hpp"
#include "google/client/user_credentials.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {
class ConfigService;
}

namespace vesk::google::credentials {

struct ServiceAccountSetting;

// The OAuth client user tokens belong to, read from the settings once.
// Setting: the most bytes of file content a Google service moves in one
// upload or download (default client::kDefaultMaxTransferBytes, 100 MiB).
inline constexpr std::string_view kMaxTransferBytesSetting = "VESK_GOOGLE_MAX_TRANSFER_BYTES";

struct GoogleClientSettings {
  std::string token_uri;      // GOOGLE_TOKEN_URI, default Google's token endpoint
  std::string client_id;      // GOOGLE_CLIENT_ID
  std::string client_secret;  // GOOGLE_CLIENT_SECRET
  // VESK_GOOGLE_MAX_TRANSFER_BYTES, read with the client since every service a
  // user credential builds carries it.
  std::size_t max_transfer_bytes = client::kDefaultMaxTransferBytes;

  [[nodiscard]] static std::shared_ptr<const GoogleClientSettings> from_config(const host::ConfigService& config);
};
using ClientSettingsPtr = std::shared_ptr<const GoogleClientSettings>;

class GoogleCredentials {
 public:
  // The zone the expiry is held and written in. Jakarta has kept +07:00 all
  // year since 1964, so the offset is fixed.
  static constexpr std::string_view TIMEZONE = "Asia/Jakarta";
  static constexpr std::chrono::minutes kTimezoneOffset{7 * 60};

  // `expiry`: ISO 8601, UTC when it names no zone; absent means unknown.
  // Throws client::DateTimeFormatError for text that is not ISO 8601.
  // Throws std::invalid_argument without client settings.
  GoogleCredentials(std::optional<std::string> token, std::optional<std::string> refresh_token,
                    const std::optional<std::string>& expiry, ClientSettingsPtr client);
  virtual ~GoogleCredentials() = default;

  [[nodiscard]] const std::optional<std::string>& token() const noexcept { return token_; }
  [[nodiscard]] const std::optional<std::string>& refresh_token() const noexcept { return refresh_token_; }
  [[nodiscard]] const std::optional<client::TimePoint>& expiry() const noexcept { return expiry_; }
  // Null for a credential of no OAuth client (a service account).
  [[nodiscard]] const ClientSettingsPtr& client_settings() const noexcept { return client_; }

  // The credential Google API clients use: token, refresh token and expiry
  // with the client settings' token URI, client id and secret; no scopes.
  // The expiry goes along so a token near its end is renewed before it is
  // sent rather than after Google refused it (a refusal costs a round trip,
  // and a call that cannot be repeated, such as an upload chunk, fails).
  // Made once per object and then shared, so every service built on this
  // credential uses a token another one renewed.
  [[nodiscard]] virtual std::shared_ptr<client::Credentials> get_credentials() const;

  // Renews the user credential in its place (client::Renewer): for a
  // credential of a stored integration, through the store. Set before the
  // first get_credentials().
  void set_renewer(client::Renewer renewer) { renewer_ = std::move(renewer); }

  // {"type": "GoogleCredentials", "token", "refresh_token", "expiry" (in
  // TIMEZONE, "+07:00", microseconds only when not zero; null when unknown),
  // "config_data": {"GOOGLE_TOKEN_URI", "GOOGLE_CLIENT_ID"}}
  [[nodiscard]] virtual std::string to_json() const;

  // A ServiceAccountGoogleCredentials when "type" says so, otherwise a
  // GoogleCredentials from "token", "refresh_token" and "expiry"; client
  // settings come from `client` and the service account from `account`,
  // never from the text. json::ParseError for text that is not JSON;
  // vesk::credentials::CredentialFormatError for a non-object or a missing member
  // (named).
  [[nodiscard]] static std::unique_ptr<GoogleCredentials> from_json(
      std::string_view json_str, ClientSettingsPtr client, std::shared_ptr<const ServiceAccountSetting> account);

 protected:
  // For subclasses that hold no user token and belong to no OAuth client.
  GoogleCredentials() = default;

 private:
  std::optional<std::string> token_;
  std::optional<std::string> refresh_token_;
  std::optional<client::TimePoint> expiry_;
  ClientSettingsPtr client_;
  client::Renewer renewer_;
  mutable std::once_flag made_;
  mutable std::shared_ptr<client::Credentials> shared_;
};

}  // namespace vesk::google::credentials
