#include "mcp_sign_in/oauth_store.hpp"

#include <exception>
#include <utility>

#include "host/cache/cache_service.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "json/members.hpp"

namespace vesk::mcp_sign_in {
namespace {

using json::text_member;

constexpr std::string_view kPrefix = "mcp-oauth";

std::string key(std::string_view kind, std::string_view id) {
  return host::CacheService::build_key({kPrefix, kind, id});
}

// Codes and tokens are bearer secrets: the cache only ever sees their digest.
std::string secret_key(std::string_view kind, std::string_view secret) {
  return key(kind, host::crypto::sha256_hex(secret));
}

json::Array to_array(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

std::vector<std::string> texts(const json::Object& object, std::string_view name) {
  std::vector<std::string> items;
  const auto* value = object.if_contains(name);
  if (value == nullptr || !value->is_array()) return items;
  for (const auto& item : value->get_array()) {
    if (item.is_string()) items.emplace_back(item.get_string());
  }
  return items;
}

std::optional<std::int64_t> integer(const json::Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  if (value != nullptr && value->is_int64()) return value->get_int64();
  return std::nullopt;
}

class Codec {
 public:
  explicit Codec(const host::crypto::EncryptionManager& encryption) : encryption_(encryption) {}

  [[nodiscard]] std::string seal(std::string_view secret) const {
    return secret.empty() ? std::string() : encryption_.encrypt(secret);
  }
  [[nodiscard]] std::string open(std::string_view sealed) const {
    return sealed.empty() ? std::string() : encryption_.decrypt(sealed);
  }

  [[nodiscard]] json::Object upstream(const UpstreamTokens& tokens) const {
    json::Object object;
    object["access_token"] = seal(tokens.access_token);
    object["refresh_token"] = seal(tokens.refresh_token);
    if (tokens.expires_at) object["expires_at"] = *tokens.expires_at;
    return object;
  }
  [[nodiscard]] UpstreamTokens upstream(const json::Object& object) const {
    return UpstreamTokens{open(text_member(object, "access_token")),
                          open(text_member(object, "refresh_token")), integer(object, "expires_at")};
  }

  [[nodiscard]] json::Object transaction(const AuthorizationTransaction& t) const {
    return json::Object{{"client_id", t.client_id},
                        {"redirect_uri", t.redirect_uri},
                        {"code_challenge", t.code_challenge},
                        {"state", t.state},
                        {"resource", t.resource},
                        {"scopes", to_array(t.scopes)},
                        {"csrf_token", seal(t.csrf_token)},
                        {"upstream_code_verifier", seal(t.upstream_code_verifier)}};
  }
  [[nodiscard]] AuthorizationTransaction transaction(const json::Object& o) const {
    return AuthorizationTransaction{text_member(o, "client_id"),
                                    text_member(o, "redirect_uri"),
                                    text_member(o, "code_challenge"),
                                    text_member(o, "state"),
                                    text_member(o, "resource"),
                                    texts(o, "scopes"),
                                    open(text_member(o, "csrf_token")),
                                    open(text_member(o, "upstream_code_verifier"))};
  }

  [[nodiscard]] json::Object code(const AuthorizationCodeRecord& r) const {
    return json::Object{
        {"client_id", r.client_id},     {"redirect_uri", r.redirect_uri}, {"code_challenge", r.code_challenge},
        {"scopes", to_array(r.scopes)}, {"resource", r.resource},         {"upstream", upstream(r.upstream)},
        {"expires_at", r.expires_at}};
  }
  [[nodiscard]] AuthorizationCodeRecord code(const json::Object& o) const {
    const auto* up = o.if_contains("upstream");
    return AuthorizationCodeRecord{text_member(o, "client_id"),
                                   text_member(o, "redirect_uri"),
                                   text_member(o, "code_challenge"),
                                   texts(o, "scopes"),
                                   text_member(o, "resource"),
                                   up != nullptr && up->is_object() ? upstream(up->get_object()) : UpstreamTokens{},
                                   integer(o, "expires_at").value_or(0)};
  }

  [[nodiscard]] json::Object token(const IssuedToken& r) const {
    json::Object object{{"client_id", r.client_id},
                        {"scopes", to_array(r.scopes)},
                        {"resource", r.resource},
                        {"upstream", upstream(r.upstream)},
                        {"expires_at", r.expires_at}};
    if (!r.predecessor.empty()) object["predecessor"] = r.predecessor;
    if (!r.successor_access.empty()) object["successor_access"] = r.successor_access;
    if (!r.successor_refresh.empty()) object["successor_refresh"] = r.successor_refresh;
    return object;
  }
  [[nodiscard]] IssuedToken token(const json::Object& o) const {
    const auto* up = o.if_contains("upstream");
    return IssuedToken{text_member(o, "client_id"),
                       texts(o, "scopes"),
                       text_member(o, "resource"),
                       up != nullptr && up->is_object() ? upstream(up->get_object()) : UpstreamTokens{},
                       integer(o, "expires_at").value_or(0),
                       text_member(o, "predecessor"),
                       text_member(o, "successor_access"),
                       text_member(o, "successor_refresh")};
  }

 private:
  const host::crypto::EncryptionManager& encryption_;
};

// The stored object read back through `decode`, or nothing for a value that
// is missing, not ours, or sealed under another key.
template <class Decode>
auto read(const std::optional<std::string>& stored, Decode decode) -> std::optional<decltype(decode(json::Object{}))> {
  if (!stored) return std::nullopt;
  try {
    auto value = json::parse(*stored);
    if (!value.is_object()) return std::nullopt;
    return decode(value.get_object());
  } catch (const json::ParseError&) {
  } catch (const host::crypto::DecryptionError&) {
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::shared_ptr<host::CacheService> lasting_cache(const std::shared_ptr<host::CacheService>& cache,
                                                  std::shared_ptr<host::CacheService> lasting) {
  if (lasting) return lasting;
  // An in-process cache drops its least recently used entries when full: one
  // of its own keeps clients and tokens out of that contest.
  if (std::dynamic_pointer_cast<host::MemoryCache>(cache)) {
    return std::make_shared<host::MemoryCache>(host::MemoryCacheOptions{.max_bytes = OAuthStore::kLastingCacheBytes});
  }
  return cache;
}

}  // namespace

OAuthStore::OAuthStore(std::shared_ptr<host::CacheService> cache, const host::crypto::EncryptionManager& encryption,
                       std::shared_ptr<host::CacheService> lasting)
    : cache_(std::move(cache)), lasting_(lasting_cache(cache_, std::move(lasting))), encryption_(encryption) {}

void OAuthStore::put_client(const RegisteredClient& client, std::chrono::seconds ttl) {
  json::Object object{{"client_id", client.client_id},
                      {"client_secret_hash", client.client_secret_hash},
                      {"token_endpoint_auth_method", client.token_endpoint_auth_method},
                      {"redirect_uris", to_array(client.redirect_uris)},
                      {"scopes", to_array(client.scopes)},
                      {"metadata", client.metadata},
                      {"in_use", client.in_use}};
  // Anyone may register, so a registration cannot live forever; a client
  // that finds itself forgotten registers again.
  lasting_->set(key("client", client.client_id), json::dump(object), ttl);
}

std::optional<RegisteredClient> OAuthStore::get_client(std::string_view client_id) const {
  if (client_id.empty()) return std::nullopt;
  return read(lasting_->get(key("client", client_id)), [](const json::Object& o) {
    const auto* metadata = o.if_contains("metadata");
    const auto* in_use = o.if_contains("in_use");
    return RegisteredClient{text_member(o, "client_id"),
                            text_member(o, "client_secret_hash"),
                            text_member(o, "token_endpoint_auth_method"),
                            texts(o, "redirect_uris"),
                            texts(o, "scopes"),
                            metadata != nullptr && metadata->is_object() ? metadata->get_object() : json::Object{},
                            in_use != nullptr && in_use->is_bool() && in_use->get_bool()};
  });
}

void OAuthStore::add_registration(const RegisteredClient& client, std::chrono::seconds ttl, std::size_t max_unused) {
  // Registrations take turns in `max_unused` slots, in the order they came:
  // the slot a new one takes names the registration made `max_unused`
  // before it, which goes unless a token was granted to it since.
  const std::int64_t number = next_number("registration-number");
  const std::string slot = key("registration-slot", std::to_string(number % static_cast<std::int64_t>(max_unused)));
  const auto previous = lasting_->get(slot);
  lasting_->set(slot, client.client_id, ttl);
  if (previous && *previous != client.client_id) {
    const auto occupant = get_client(*previous);
    if (occupant && !occupant->in_use) (void)lasting_->remove(key("client", *previous));
  }
  put_client(client, ttl);
}

std::int64_t OAuthStore::next_number(std::string_view kind) {
  return increment(*lasting_, key(kind, "next"), std::nullopt) - 1;
}

void OAuthStore::put_transaction(std::string_view txn_id, const AuthorizationTransaction& transaction,
                                 std::chrono::seconds ttl) {
  cache_->set(key("transaction", txn_id), json::dump(Codec(encryption_).transaction(transaction)), ttl);
}

std::optional<AuthorizationTransaction> OAuthStore::get_transaction(std::string_view txn_id) const {
  const Codec codec(encryption_);
  return read(cache_->get(key("transaction", txn_id)), [&](const json::Object& o) { return codec.transaction(o); });
}

std::optional<AuthorizationTransaction> OAuthStore::redeem_transaction(std::string_view txn_id) {
  const Codec codec(encryption_);
  return read(cache_->get_and_delete(key("transaction", txn_id)),
              [&](const json::Object& o) { return codec.transaction(o); });
}

void OAuthStore::put_upstream_transaction(std::string_view txn_id, const AuthorizationTransaction& transaction,
                                          std::chrono::seconds ttl) {
  cache_->set(key("upstream", txn_id), json::dump(Codec(encryption_).transaction(transaction)), ttl);
}

std::optional<AuthorizationTransaction> OAuthStore::redeem_upstream_transaction(std::string_view txn_id) {
  const Codec codec(encryption_);
  return read(cache_->get_and_delete(key("upstream", txn_id)),
              [&](const json::Object& o) { return codec.transaction(o); });
}

void OAuthStore::put_code(std::string_view code, const AuthorizationCodeRecord& record, std::chrono::seconds ttl) {
  lasting_->set(secret_key("code", code), json::dump(Codec(encryption_).code(record)), ttl);
}

std::optional<AuthorizationCodeRecord> OAuthStore::redeem_code(std::string_view code) {
  const Codec codec(encryption_);
  return read(lasting_->get_and_delete(secret_key("code", code)), [&](const json::Object& o) { return codec.code(o); });
}

void OAuthStore::put_access_token(std::string_view token, const IssuedToken& record, std::chrono::seconds ttl) {
  lasting_->set(secret_key("access", token), json::dump(Codec(encryption_).token(record)), ttl);
}

std::optional<IssuedToken> OAuthStore::get_access_token(std::string_view token) const {
  const Codec codec(encryption_);
  return read(lasting_->get(secret_key("access", token)), [&](const json::Object& o) { return codec.token(o); });
}

void OAuthStore::put_refresh_token(std::string_view token, const IssuedToken& record, std::chrono::seconds ttl) {
  lasting_->set(secret_key("refresh", token), json::dump(Codec(encryption_).token(record)), ttl);
}

std::optional<IssuedToken> OAuthStore::get_refresh_token(std::string_view token) const {
  const Codec codec(encryption_);
  return read(lasting_->get(secret_key("refresh", token)), [&](const json::Object& o) { return codec.token(o); });
}

void OAuthStore::remove_refresh_token_digest(std::string_view digest) { (void)lasting_->remove(key("refresh", digest)); }

void OAuthStore::remove_access_token_digest(std::string_view digest) { (void)lasting_->remove(key("access", digest)); }

std::string OAuthStore::digest(std::string_view token) { return host::crypto::sha256_hex(token); }

bool OAuthStore::claim_refresh(std::string_view token, std::chrono::seconds ttl) {
  return lasting_->compare_and_set(secret_key("refresh-claim", token), std::nullopt, "1", ttl);
}

void OAuthStore::release_refresh_claim(std::string_view token) {
  (void)lasting_->remove(secret_key("refresh-claim", token));
}

std::int64_t OAuthStore::count_in_window(std::string_view kind, std::string_view subject, std::int64_t window_start,
                                         std::chrono::seconds window) {
  const std::string counter = key(kind, host::CacheService::build_key({subject, std::to_string(window_start)}));
  // The window's entry outlives the window a little, so a late writer still
  // finds it rather than starting a count of its own.
  return increment(*cache_, counter, window + std::chrono::seconds(5));
}

std::int64_t OAuthStore::increment(host::CacheService& cache, const std::string& counter,
                                  std::optional<std::chrono::seconds> ttl) {
  for (int round = 1;; ++round) {
    const auto current = cache.get(counter);
    std::int64_t count = 0;
    if (current) {
      try {
        count = std::stoll(*current);
      } catch (const std::exception&) {
        count = 0;
      }
    }
    const auto previous = current ? std::optional<std::string_view>(*current) : std::nullopt;
    const std::string next = std::to_string(count + 1);
    if (cache.compare_and_set(counter, previous, next, ttl)) {
      return count + 1;
    }
    host::CacheService::pause_after_lost_race(round);
  }
}

}  // namespace vesk::mcp_sign_in
