#pragma once
// The outbound credential of the Google routes: a user's OAuth 2.0 tokens plus
// the settings that say which OAuth client they belong to. Its JSON form
// carries it to task workers; the form holds neither the client secret nor a
// service-account key, so a worker takes those from its own settings.

#include "google/client/credentials.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {
class ConfigService;
}

namespace vesk::google::auth {

class GoogleCredentials {
 public:
  // The zone the expiry is held and written in. Jakarta has kept +07:00 all
  // year since 1964, so the offset is fixed.
  static constexpr std::string_view TIMEZONE = "Asia/Jakarta";
  static constexpr std::chrono::minutes kTimezoneOffset{7 * 60};

  // `expiry`: ISO 8601, UTC when it names no zone; absent means unknown.
  // Throws client::DateTimeFormatError for text that is not ISO 8601.
  // `config` must outlive the object.
  GoogleCredentials(std::optional<std::string> token, std::optional<std::string> refresh_token,
                    const std::optional<std::string>& expiry, const host::ConfigService& config);
  virtual ~GoogleCredentials() = default;

  [[nodiscard]] const std::optional<std::string>& token() const noexcept { return token_; }
  [[nodiscard]] const std::optional<std::string>& refresh_token() const noexcept { return refresh_token_; }
  [[nodiscard]] const std::optional<client::TimePoint>& expiry() const noexcept { return expiry_; }
  [[nodiscard]] const host::ConfigService& config() const noexcept { return *config_; }

  // The credential Google API clients use: token and refresh token with
  // GOOGLE_TOKEN_URI (Google's token endpoint when unset), GOOGLE_CLIENT_ID
  // and GOOGLE_CLIENT_SECRET as the settings hold them now; no expiry (a 401 from Google triggers the refresh) and no
  // scopes.
  [[nodiscard]] virtual std::shared_ptr<client::Credentials> get_credentials() const;

  // {"type": "GoogleCredentials", "token", "refresh_token", "expiry" (in
  // TIMEZONE, "+07:00", microseconds only when not zero; null when unknown),
  // "config_data": {"GOOGLE_TOKEN_URI", "GOOGLE_CLIENT_ID"}}
  [[nodiscard]] virtual std::string to_json() const;

  // A ServiceAccountGoogleCredentials when "type" says so, otherwise a
  // GoogleCredentials from "token", "refresh_token" and "expiry"; client
  // settings come from `config`, never from the text. json::ParseError for
  // text that is not JSON; vesk::auth::CredentialFormatError for a non-object
  // or a missing member (named).
  [[nodiscard]] static std::unique_ptr<GoogleCredentials> from_json(std::string_view json_str,
                                                                    const host::ConfigService& config);

 protected:
  // For subclasses that hold no user token.
  explicit GoogleCredentials(const host::ConfigService& config) : config_(&config) {}

 private:
  std::optional<std::string> token_;
  std::optional<std::string> refresh_token_;
  std::optional<client::TimePoint> expiry_;
  const host::ConfigService* config_;
};

}  // namespace vesk::google::auth
