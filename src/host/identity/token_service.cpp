#include "host/identity/token_service.hpp"

#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/secret_key.hpp"
#include "host/errors.hpp"
#include "host/runtime/mutex.hpp"
#include "json/json.hpp"

#include <mutex>
#include <unordered_map>

namespace vesk::host::identity {
namespace {

// Token text: base64url(payload JSON) "." base64url(HMAC over the first part,
// prefixed with a domain tag so no other signed text can pass for a token).
constexpr std::string_view kSignatureDomain = "vesk-user-token-v1.";

std::string signature(std::string_view key, std::string_view encoded_payload) {
  return crypto::base64url_encode(crypto::hmac_sha256(key, std::string(kSignatureDomain) + std::string(encoded_payload)));
}

struct Claims {
  std::string user_id;
  std::optional<std::string> client_id;
  std::int64_t generation = 0;  // tokens made before generations existed hold none: 0
  std::int64_t expires = 0;     // seconds since the epoch
};

UnauthorizedException invalid_token() { return UnauthorizedException("Invalid token."); }

// Only ever called on text whose signature was checked, so a parse failure
// means a key shared with something else, not caller input.
Claims parse_claims(std::string_view encoded_payload) {
  try {
    const json::Value value = json::parse(crypto::base64url_decode(encoded_payload));
    const json::Object& o = value.as_object();
    Claims c;
    c.user_id = std::string(o.at("sub").as_string());
    if (const auto* cid = o.if_contains("cid"); cid && !cid->is_null()) c.client_id = std::string(cid->as_string());
    if (const auto* gen = o.if_contains("gen")) c.generation = gen->to_number<std::int64_t>();
    c.expires = o.at("exp").to_number<std::int64_t>();
    return c;
  } catch (const std::exception&) {
    throw invalid_token();
  }
}

}  // namespace

// The token generation of recently seen users (nothing: no such user), so
// that a busy caller does not cost a store read per request.
class SignedTokenService::UserCheck {
 public:
  UserCheck(const UserTokenStateService& users, std::chrono::seconds ttl) : users_(users), ttl_(ttl) {}

  [[nodiscard]] std::optional<std::int64_t> generation(const std::string& user_id, store::TimePoint now) {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = seen_.find(user_id); it != seen_.end() && now < it->second.until) {
        return it->second.generation;
      }
    }
    const auto generation = users_.token_generation(user_id);
    std::lock_guard lock(mutex_);
    // Bounded: stale entries go all at once rather than one by one.
    if (seen_.size() >= kMaxEntries) seen_.clear();
    seen_[user_id] = Entry{generation, now + ttl_};
    return generation;
  }

 private:
  static constexpr std::size_t kMaxEntries = 100000;
  struct Entry {
    std::optional<std::int64_t> generation;
    store::TimePoint until;
  };

  const UserTokenStateService& users_;
  std::chrono::seconds ttl_;
  host::runtime::ThreadMutex mutex_;
  std::unordered_map<std::string, Entry> seen_ VESK_GUARDED_BY(mutex_);
};

SignedTokenService::SignedTokenService(const ClientAwareService& clients, std::string signing_key, store::Clock clock,
                                       std::chrono::seconds default_ttl, const UserTokenStateService* users,
                                       std::chrono::seconds user_check_ttl)
    : clients_(clients), signing_key_(std::move(signing_key)), clock_(std::move(clock)), default_ttl_(default_ttl) {
  if (signing_key_.size() < 32) throw std::invalid_argument("the token signing key must hold at least 32 bytes");
  if (users != nullptr) user_check_ = std::make_shared<UserCheck>(*users, user_check_ttl);
}

SignedTokenService SignedTokenService::from_settings(const ConfigService& config, const ClientAwareService& clients,
                                                     const UserTokenStateService& users, store::Clock clock) {
  return SignedTokenService(clients,
                            crypto::load_secret_key(config, {"VESK_TOKEN_SIGNING_KEY", "token-signing.key", 32, true}),
                            std::move(clock), kDefaultTtl, &users);
}

TokenComplete SignedTokenService::create_token(const UserModel& user, std::optional<std::chrono::seconds> ttl) const {
  const std::chrono::seconds lifetime = ttl.value_or(default_ttl_);
  if (lifetime.count() <= 0) throw BadRequestException("Token lifetime must be positive");
  if (user.id.empty()) throw std::invalid_argument("a token needs a stored user");
  const auto expires = std::chrono::floor<std::chrono::seconds>(clock_() + lifetime);

  json::Object payload;
  payload["sub"] = user.id;
  payload["cid"] = user.client_id ? json::Value(*user.client_id) : json::Value(nullptr);
  payload["gen"] = user.token_generation;
  payload["exp"] = std::int64_t(expires.time_since_epoch().count());
  const std::string encoded = crypto::base64url_encode(json::dump(payload));
  return TokenComplete{encoded + "." + signature(signing_key_, encoded), expires};
}

std::string SignedTokenService::verify_token_and_get_user_id(std::string_view api_key,
                                                             std::string_view access_token) const {
  const auto client = clients_.get_client_by_api_key(api_key);
  if (!client) throw InvalidClientException("Not a valid client");
  return verify_client_token(*client, access_token);
}

std::string SignedTokenService::verify_client_token(const ClientModel& client, std::string_view access_token) const {
  const auto dot = access_token.find('.');
  if (dot == std::string_view::npos) throw invalid_token();
  const std::string_view encoded = access_token.substr(0, dot);
  if (!crypto::constant_time_equals(signature(signing_key_, encoded), access_token.substr(dot + 1))) {
    throw invalid_token();
  }
  const Claims claims = parse_claims(encoded);
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_()).time_since_epoch().count();
  if (claims.expires <= now) throw UnauthorizedException("Token expired.");
  // A token of a client's user is good only with that client's key.
  if (claims.client_id && *claims.client_id != client.id) throw invalid_token();
  if (user_check_) {
    // A token outlives neither its user nor a revocation of the user's tokens.
    const auto generation = user_check_->generation(claims.user_id, clock_());
    if (!generation || claims.generation != *generation) throw invalid_token();
  }
  return claims.user_id;
}

}  // namespace vesk::host::identity
