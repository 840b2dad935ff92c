#include "mcp_sign_in/vesk_token_mapper.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "host/cache/cache_service.hpp"
#include "host/config_service.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/errors.hpp"
#include "host/identity/token_service.hpp"
#include "host/identity/user_service.hpp"
#include "host/logging.hpp"
#include "mcp_protocol/access_token.hpp"
#include "mcp_sign_in/email_domain.hpp"

namespace vesk::mcp_sign_in {
namespace {

// JSON truthiness of a claim: absent, null, false, zero, "" and empty
// containers count as false.
bool truthy(const json::Value* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_bool()) return value->get_bool();
  if (value->is_int64()) return value->get_int64() != 0;
  if (value->is_uint64()) return value->get_uint64() != 0;
  if (value->is_double()) return value->get_double() != 0.0;
  if (value->is_string()) return !value->get_string().empty();
  if (value->is_array()) return !value->get_array().empty();
  return !value->get_object().empty();
}

}  // namespace

VeskTokenMapper::VeskTokenMapper(std::shared_ptr<host::CacheService> cache_service, TokenMapperServices services)
    : cache_service_(std::move(cache_service)), services_(std::move(services)) {}

HeaderMap VeskTokenMapper::mint_headers(const mcp_protocol::AccessToken& access_token) {
  const json::Object& claims = access_token.claims;
  const std::string client_key = services_.config.get_string("VESK_API_KEY");
  const std::string allowed_domain = allowed_email_domain_setting(services_.config);
  if (client_key.empty()) throw std::invalid_argument("VESK_API_KEY is not configured");

  const json::Value* email_claim = claims.if_contains("email");
  if (!truthy(email_claim) || !email_claim->is_string()) {
    throw std::invalid_argument("Email not found in token claims.");
  }
  const std::string email(email_claim->get_string());
  // Only an address Google says it verified proves the caller owns it.
  if (!truthy(claims.if_contains("email_verified"))) throw std::invalid_argument("Email not verified.");
  const auto domain = normalize_email_domain(allowed_domain);
  if (!domain || !email_in_domain(email, *domain)) {
    throw std::invalid_argument("Email domain not allowed. Only " + allowed_domain + " allowed.");
  }

  auto user = services_.get_user_service.get_user_by_identifier(client_key, email);
  if (!user) user = services_.create_user_service.create_user(client_key, email, email);
  const std::string token = get_or_create_token(*user, client_key);

  HeaderMap headers;
  headers.set(std::string(API_KEY_HEADER), client_key);
  headers.set(std::string(AUTHORIZATION_HEADER), std::string(BEARER_TOKEN_PREFIX) + token);
  return headers;
}

std::string VeskTokenMapper::get_or_create_token(const host::identity::UserModel& user, std::string_view client_key) {
  const std::string key = build_cache_key(user);
  if (cache_service_) {
    if (const auto stored = cache_service_->get(key); stored && !stored->empty()) {
      std::optional<std::string> kept;
      try {
        kept = services_.encryption_manager.decrypt(*stored);
      } catch (const host::crypto::DecryptionError&) {
        // Sealed under a key since replaced (the shared cache outlives a key
        // change): no key in force opens it again, so it is a miss, and the
        // fresh token below takes its place.
        host::logger("mcp_sign_in")->info("A kept platform token does not open with the encryption key in force; "
                                          "a fresh one replaces it");
      }
      if (kept && still_accepted(user, client_key, *kept)) return std::move(*kept);
      if (kept) {
        // Cut off since it was kept (the user's tokens revoked, the signing
        // key replaced): handed out again, every tool call of every sign-in
        // of the user would be refused until the entry expired.
        host::logger("mcp_sign_in")->info("A kept platform token is no longer accepted; a fresh one replaces it");
      }
      // Gone even when the fresh token is too close to its end to be kept.
      (void)cache_service_->remove(key);
    }
  }
  const auto issued = services_.create_token_service.create_token(user);
  if (cache_service_) {
    const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(issued.expires_at - services_.clock());
    // The cache keeps nothing for less than a second; a token that close to
    // its end is simply not kept, so no entry ever outlives its token.
    if (ttl >= std::chrono::seconds(1)) {
      cache_service_->set(key, services_.encryption_manager.encrypt(issued.token), ttl);
    }
  }
  return issued.token;
}

bool VeskTokenMapper::still_accepted(const host::identity::UserModel& user, std::string_view client_key,
                                     std::string_view token) const {
  try {
    return services_.verify_token_service.verify_token_and_get_user_id(client_key, token) == user.id;
  } catch (const host::UnauthorizedException&) {
    // "Invalid token." or "Token expired.": refused, not failed. Whatever
    // else goes wrong (the store out of reach) reaches the caller.
    return false;
  }
}

std::string VeskTokenMapper::build_cache_key(const host::identity::UserModel& user) {
  return build_cache_key(user.id);
}

std::string VeskTokenMapper::build_cache_key(std::string_view user_id) {
  return std::string(CACHE_PREFIX) + "::" + std::string(user_id);
}

void VeskTokenMapper::forget_kept_token(host::CacheService& cache, std::string_view user_id) {
  (void)cache.remove(build_cache_key(user_id));
}

}  // namespace vesk::mcp_sign_in
