#pragma once
// Turns a Google sign-in into the platform headers route functions expect: the
// platform user with the signed-in (verified, allowed-domain) e-mail address,
// created at the first sign-in under the VESK_API_KEY client, and a platform
// token for that user. Each user's token is kept encrypted in the host cache
// until it expires, so the many tool calls of one signed-in client share one.
// A kept token is checked before it is handed out: one the platform no longer
// accepts (the user's tokens revoked, the signing key replaced) would
// otherwise lock the user out until its entry expired, whatever sign-in came.

#include <memory>
#include <string>
#include <string_view>

#include "host/store/clock.hpp"
#include "mcp_sign_in/header_map.hpp"
#include "mcp_sign_in/token_mapper.hpp"

namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host

namespace vesk::host::crypto {
class EncryptionManager;
}  // namespace vesk::host::crypto

namespace vesk::host::identity {
class CreateTokenService;
class CreateUserService;
class GetUserService;
class VerifyTokenService;
struct UserModel;
}  // namespace vesk::host::identity

namespace vesk::mcp_sign_in {

// The host services the mapper calls; all outlive it.
struct TokenMapperServices {
  const host::identity::GetUserService& get_user_service;
  const host::identity::CreateUserService& create_user_service;
  const host::identity::CreateTokenService& create_token_service;
  // Checks a kept token before it is handed out again.
  const host::identity::VerifyTokenService& verify_token_service;
  const host::crypto::EncryptionManager& encryption_manager;
  // VESK_API_KEY and ALLOWED_EMAIL_DOMAIN are read from it at every mint.
  const host::ConfigService& config;
  host::store::Clock clock = host::store::system_clock();
};

class VeskTokenMapper final : public TokenMapper {
 public:
  static constexpr std::string_view API_KEY_HEADER = "X-Api-Key";
  static constexpr std::string_view AUTHORIZATION_HEADER = "Authorization";
  static constexpr std::string_view CACHE_PREFIX = "google-mapper-cache";
  static constexpr std::string_view BEARER_TOKEN_PREFIX = "Bearer ";

  // Without a cache every call mints a fresh platform token.
  VeskTokenMapper(std::shared_ptr<host::CacheService> cache_service, TokenMapperServices services);

  // {"X-Api-Key": VESK_API_KEY, "Authorization": "Bearer <platform token>"}.
  // Refusals throw std::invalid_argument, checked in this order and before any
  // user is looked up: "VESK_API_KEY is not configured", "Email not found in
  // token claims.", "Email not verified." (also when Google did not say),
  // "Email domain not allowed. Only <setting> allowed.". Host failures pass.
  [[nodiscard]] HeaderMap mint_headers(const mcp_protocol::AccessToken& access_token) override;

  // "google-mapper-cache::<user id>"
  [[nodiscard]] static std::string build_cache_key(const host::identity::UserModel& user);
  [[nodiscard]] static std::string build_cache_key(std::string_view user_id);

  // Drops the token kept for the user, if any: for whoever cuts the user's
  // tokens off, so that no server hands the dead one out again. A cache of
  // another process is not reached; its mapper drops the token at its next
  // check.
  static void forget_kept_token(host::CacheService& cache, std::string_view user_id);

 private:
  // The kept token when the platform still accepts it under `client_key`,
  // else a fresh one, which is kept in its place.
  [[nodiscard]] std::string get_or_create_token(const host::identity::UserModel& user, std::string_view client_key);
  // Whether the platform still accepts `token` as `user`'s.
  [[nodiscard]] bool still_accepted(const host::identity::UserModel& user, std::string_view client_key,
                                    std::string_view token) const;

  std::shared_ptr<host::CacheService> cache_service_;
  TokenMapperServices services_;
};

}  // namespace vesk::mcp_sign_in
