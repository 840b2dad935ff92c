#pragma once
// User bearer tokens: signed with HMAC-SHA256 under the server's signing key,
// so any server of a deployment verifies them. A token names its user, the
// user's client (when the user has one), the user's token generation and its
// expiry; it is checked together with the caller's API key, and against the
// user's row (briefly cached), so that deleting the user or raising its
// generation cuts its tokens off.

#include "host/config_service.hpp"
#include "host/crypto/digest.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/models.hpp"
#include "host/identity/user_service.hpp"
#include "host/store/clock.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host::identity {

class CreateTokenService {
 public:
  virtual ~CreateTokenService() = default;
  // A token for `user` valid for `ttl` (default: the service's), which must be positive.
  [[nodiscard]] virtual TokenComplete create_token(const UserModel& user,
                                                   std::optional<std::chrono::seconds> ttl = std::nullopt) const = 0;
};

class VerifyTokenService {
 public:
  virtual ~VerifyTokenService() = default;
  // The user id the token was issued to. `access_token` is the bare token
  // (callers strip "Bearer "). InvalidClientException (401) for an API key of
  // no client; UnauthorizedException (401) "Invalid token." for a malformed,
  // forged or other client's token or one whose user is gone or revoked its
  // tokens, "Token expired." for an expired one.
  [[nodiscard]] virtual std::string verify_token_and_get_user_id(std::string_view api_key,
                                                                 std::string_view access_token) const = 0;
  // The same check for a caller whose client row was read already, so one
  // request reads it once.
  [[nodiscard]] virtual std::string verify_client_token(const ClientModel& client,
                                                        std::string_view access_token) const = 0;
};

class SignedTokenService final : public CreateTokenService, public VerifyTokenService {
 public:
  static constexpr std::chrono::seconds kDefaultTtl = std::chrono::hours(24);
  // How long what was read of a user's row is trusted: a deleted user's or
  // revoked token stops working within this time on every server. A token
  // made after the revocation works at once: its later generation has the
  // row read again.
  static constexpr std::chrono::seconds kUserCheckTtl = std::chrono::seconds(5);

  // `signing_key` holds at least 32 bytes (std::invalid_argument otherwise).
  // Keeps references: `clients` and `users` must outlive the service. Without
  // `users` a token is checked by its signature, client and expiry only.
  SignedTokenService(const ClientAwareService& clients, std::string signing_key,
                     store::Clock clock = store::system_clock(), std::chrono::seconds default_ttl = kDefaultTtl,
                     const UserTokenStateService* users = nullptr, std::chrono::seconds user_check_ttl = kUserCheckTtl);

  // The key from VESK_TOKEN_SIGNING_KEY (base64 of at least 32 bytes), else in
  // the embedded mode the key file "token-signing.key" of the data directory.
  // Throws crypto::KeyConfigError naming the setting when neither works.
  [[nodiscard]] static SignedTokenService from_settings(const ConfigService& config, const ClientAwareService& clients,
                                                        const UserTokenStateService& users,
                                                        store::Clock clock = store::system_clock());

  TokenComplete create_token(const UserModel& user,
                             std::optional<std::chrono::seconds> ttl = std::nullopt) const override;
  std::string verify_token_and_get_user_id(std::string_view api_key, std::string_view access_token) const override;
  std::string verify_client_token(const ClientModel& client, std::string_view access_token) const override;

 private:
  class UserCheck;

  const ClientAwareService& clients_;
  // The signing key, taken in as the MAC's key once.
  crypto::HmacSha256 signing_;
  store::Clock clock_;
  std::chrono::seconds default_ttl_;
  // Null without a user lookup.
  std::shared_ptr<UserCheck> user_check_;
};

}  // namespace vesk::host::identity
