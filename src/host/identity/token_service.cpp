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

std::string signature(const crypto::HmacSha256& key, std::string_view encoded_payload) {
  const auto mac = key.mac(kSignatureDomain, encoded_payload);
  return crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

struct Claims {
  std::string user_id;
  std::optional<std::string> client_id;
  std::int64_t generation = 0;  // tokens made before generations existed hold none: 0
  std::int64_t expires = 0;     // seconds since the epoch
};

const std::string& checked_signing_key(const std::string& key) {
  if (key.size() < 32) throw std::invalid_argument("the token signing key must hold at least 32 bytes");
  return key;
}

UnauthorizedException invalid_token() { return UnauthorizedException("Invalid token."); }

// Reads claims spelled exactly as create_token writes them,
// {"sub":"…","cid":null or "…","gen":N,"exp":N}, with strings of printable ASCII
// and no escape, and integers of at most 18 digits with neither sign nor leading
// zero: what a token of this server holds, read without building a document.
// Anything else (a token made before generations holds no "gen") is left to the
// full parser, which reads every text this accepts to the same claims.
class OwnClaimsReader {
 public:
  explicit OwnClaimsReader(std::string_view text) : rest_(text) {}

  [[nodiscard]] std::optional<Claims> read() {
    Claims c;
    const auto sub = take("{\"sub\":") ? string() : std::nullopt;
    if (!sub || !take(",\"cid\":")) return std::nullopt;
    c.user_id = std::string(*sub);
    if (!take("null")) {
      const auto cid = string();
      if (!cid) return std::nullopt;
      c.client_id = std::string(*cid);
    }
    const auto gen = take(",\"gen\":") ? integer() : std::nullopt;
    const auto exp = gen && take(",\"exp\":") ? integer() : std::nullopt;
    if (!exp || !take("}") || !rest_.empty()) return std::nullopt;
    c.generation = *gen;
    c.expires = *exp;
    return c;
  }

 private:
  bool take(std::string_view literal) {
    if (rest_.substr(0, literal.size()) != literal) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  std::optional<std::string_view> string() {
    if (!take("\"")) return std::nullopt;
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] != '"') {
      const auto c = static_cast<unsigned char>(rest_[n]);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++n;
    }
    if (n == rest_.size()) return std::nullopt;
    const std::string_view text = rest_.substr(0, n);
    rest_.remove_prefix(n + 1);
    return text;
  }

  std::optional<std::int64_t> integer() {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    if (n == 0 || n > 18 || (n > 1 && rest_[0] == '0')) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + (rest_[i] - '0');
    rest_.remove_prefix(n);
    return value;
  }

  std::string_view rest_;
};

// Only ever called on text whose signature was checked, so a parse failure
// means a key shared with something else, not caller input.
Claims parse_claims(std::string_view encoded_payload) {
  try {
    const std::string text = crypto::base64url_decode(encoded_payload);
    if (auto own = OwnClaimsReader(text).read()) return std::move(*own);
    const json::Value value = json::parse(text);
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

  // Whether `generation` (a signed token's) is the user's token generation.
  // A generation later than the one read shows the row changed since: only a
  // token made after a revocation carries it, from a read of the newer row.
  // Such a token reads the row again rather than being refused until the
  // entry ends, which would refuse every sign-in that follows a revocation
  // for that long; the entry read then refuses the older tokens at once.
  [[nodiscard]] bool current(const std::string& user_id, std::int64_t generation, store::TimePoint now) {
    std::optional<Entry> seen;
    {
      std::lock_guard lock(mutex_);
      if (const auto it = seen_.find(user_id); it != seen_.end() && now < it->second.until) seen = it->second;
    }
    // A user seen gone stays gone: ids are never given again.
    if (seen && (!seen->generation || generation <= *seen->generation)) return seen->generation == generation;
    return read(user_id, now) == generation;
  }

 private:
  [[nodiscard]] std::optional<std::int64_t> read(const std::string& user_id, store::TimePoint now) {
    const auto generation = users_.token_generation(user_id);
    std::lock_guard lock(mutex_);
    // Generations only rise: a read that began before another's, and ends
    // after it, does not set the entry back to what it read.
    if (const auto it = seen_.find(user_id); generation && it != seen_.end() && now < it->second.until &&
                                             it->second.generation && *it->second.generation > *generation) {
      return it->second.generation;
    }
    // Bounded: stale entries go all at once rather than one by one.
    if (seen_.size() >= kMaxEntries) seen_.clear();
    seen_[user_id] = Entry{generation, now + ttl_};
    return generation;
  }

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
    : clients_(clients),
      signing_(checked_signing_key(signing_key)),
      clock_(std::move(clock)),
      default_ttl_(default_ttl) {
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
  return TokenComplete{encoded + "." + signature(signing_, encoded), expires};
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
  if (!crypto::constant_time_equals(signature(signing_, encoded), access_token.substr(dot + 1))) {
    throw invalid_token();
  }
  const Claims claims = parse_claims(encoded);
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_()).time_since_epoch().count();
  if (claims.expires <= now) throw UnauthorizedException("Token expired.");
  // A token of a client's user is good only with that client's key.
  if (claims.client_id && *claims.client_id != client.id) throw invalid_token();
  if (user_check_) {
    // A token outlives neither its user nor a revocation of the user's tokens.
    if (!user_check_->current(claims.user_id, claims.generation, clock_())) throw invalid_token();
  }
  return claims.user_id;
}

}  // namespace vesk::host::identity
