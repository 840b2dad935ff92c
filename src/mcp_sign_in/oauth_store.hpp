#pragma once
// What the OAuth proxy keeps between requests, in the host cache so that every
// server of a deployment sees the same state: registered clients, sign-ins in
// progress, authorization codes and the tokens we issued. What keeps people
// signed in (clients, codes, tokens) lives apart from what anyone may make by
// asking (sign-ins in progress, counters), so that no amount of the latter
// pushes the former out of a cache that drops entries when full; the server
// keeps it where it outlives the process (HostServices::lasting_cache), so a
// restart signs no one out. Single-use values
// (transactions, codes) are redeemed with one atomic read-and-delete; a
// refresh token ends once a token of the pair that replaced it is used
// (IssuedToken::predecessor), and a pair that never reached its client ends
// when the token it replaced is presented again (IssuedToken::successor_access).
// Codes and tokens are stored under their SHA-256, never in clear, and every
// upstream secret (Google tokens, our PKCE verifier) is encrypted. A stored value that cannot be read back counts as absent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace vesk::host {
class CacheService;
}  // namespace vesk::host

namespace vesk::host::crypto {
class EncryptionManager;
}  // namespace vesk::host::crypto

namespace vesk::mcp_sign_in {

struct RegisteredClient {
  std::string client_id;
  // SHA-256 (hex) of the secret; empty for a public client.
  std::string client_secret_hash;
  std::string token_endpoint_auth_method;
  std::vector<std::string> redirect_uris;
  // The registered scope, split at blanks.
  std::vector<std::string> scopes;
  // The registration answer, without the secret.
  json::Object metadata;
  // Whether a token was ever granted to it; until then it may make way for
  // newer registrations.
  bool in_use = false;
};

// One sign-in between /authorize and our callback.
struct AuthorizationTransaction {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string state;  // the client's, returned to it unchanged
  std::string resource;
  // What is asked of the upstream provider.
  std::vector<std::string> scopes;
  std::string csrf_token;
  std::string upstream_code_verifier;
};

struct UpstreamTokens {
  std::string access_token;
  std::string refresh_token;  // empty: the provider gave none
  std::optional<std::int64_t> expires_at;
};

struct AuthorizationCodeRecord {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::vector<std::string> scopes;
  std::string resource;
  UpstreamTokens upstream;
  std::int64_t expires_at = 0;
};

struct IssuedToken {
  std::string client_id;
  std::vector<std::string> scopes;
  std::string resource;
  UpstreamTokens upstream;
  std::int64_t expires_at = 0;
  // For a pair a refresh gave: the digest (OAuthStore::digest) of the refresh
  // token it replaces, which stays valid until either token of this pair is
  // first used, since only that proves the client received them. Empty once
  // that happened, and for pairs a sign-in gave.
  std::string predecessor;
  // For a refresh token a refresh replaced but left valid: the digests of the
  // access and refresh tokens of the pair that refresh gave. Presented again,
  // the token shows that pair never reached the client (using it would have
  // ended this token), so the next refresh ends the pair rather than leave
  // tokens nobody holds valid until they lapse.
  std::string successor_access;
  std::string successor_refresh;
};

class OAuthStore {
 public:
  // The encryption manager must outlive the store. `lasting` holds clients,
  // codes and tokens, `cache` the rest. Without `lasting` they are kept in
  // `cache` when it is shared by the servers (Redis), and in an in-process
  // cache of their own (kLastingCacheBytes) when `cache` is in-process too.
  OAuthStore(std::shared_ptr<host::CacheService> cache, const host::crypto::EncryptionManager& encryption,
             std::shared_ptr<host::CacheService> lasting = nullptr);

  static constexpr std::size_t kLastingCacheBytes = std::size_t{64} << 20;

  // A registration is kept for `ttl` from its last use (each token grant
  // stores it again), so the cache never fills with clients nobody uses.
  void put_client(const RegisteredClient& client, std::chrono::seconds ttl);
  [[nodiscard]] std::optional<RegisteredClient> get_client(std::string_view client_id) const;
  // Stores a new registration as put_client does, keeping at most
  // `max_unused` registrations no token was granted to: beyond that the
  // oldest of them is forgotten. Anyone may register, so without this bound a
  // flood of registrations would fill the cache and push out what it shares
  // it with (issued tokens, codes, clients in use).
  void add_registration(const RegisteredClient& client, std::chrono::seconds ttl, std::size_t max_unused);

  void put_transaction(std::string_view txn_id, const AuthorizationTransaction& transaction, std::chrono::seconds ttl);
  [[nodiscard]] std::optional<AuthorizationTransaction> get_transaction(std::string_view txn_id) const;
  [[nodiscard]] std::optional<AuthorizationTransaction> redeem_transaction(std::string_view txn_id);

  // A transaction whose user consented, waiting for the upstream callback.
  void put_upstream_transaction(std::string_view txn_id, const AuthorizationTransaction& transaction,
                                std::chrono::seconds ttl);
  [[nodiscard]] std::optional<AuthorizationTransaction> redeem_upstream_transaction(std::string_view txn_id);

  void put_code(std::string_view code, const AuthorizationCodeRecord& record, std::chrono::seconds ttl);
  [[nodiscard]] std::optional<AuthorizationCodeRecord> redeem_code(std::string_view code);

  void put_access_token(std::string_view token, const IssuedToken& record, std::chrono::seconds ttl);
  [[nodiscard]] std::optional<IssuedToken> get_access_token(std::string_view token) const;

  void put_refresh_token(std::string_view token, const IssuedToken& record, std::chrono::seconds ttl);
  [[nodiscard]] std::optional<IssuedToken> get_refresh_token(std::string_view token) const;
  // Ends the refresh token whose digest is `digest`; nothing when it is gone already.
  void remove_refresh_token_digest(std::string_view digest);
  // Ends the access token whose digest is `digest`; nothing when it is gone already.
  void remove_access_token_digest(std::string_view digest);
  // The digest a token is stored under: what a successor names its predecessor by.
  [[nodiscard]] static std::string digest(std::string_view token);

  // Takes the one claim on refreshing with `token` that every server shares,
  // for at most `ttl`; false while another request holds it.
  [[nodiscard]] bool claim_refresh(std::string_view token, std::chrono::seconds ttl);
  void release_refresh_claim(std::string_view token);

  // Counts one event for `subject` in the fixed window that starts at
  // `window_start` (seconds) and lasts `window`; answers the count including
  // this one. Shared by every server of the cache.
  [[nodiscard]] std::int64_t count_in_window(std::string_view kind, std::string_view subject,
                                             std::int64_t window_start, std::chrono::seconds window);

 private:
  // A number from a counter shared by every server: 0, 1, 2, ...
  [[nodiscard]] std::int64_t next_number(std::string_view kind);
  // Adds one to the shared counter under `counter` (kept for `ttl`, or for
  // good) and answers the new count; a lost race is tried again.
  [[nodiscard]] static std::int64_t increment(host::CacheService& cache, const std::string& counter,
                                              std::optional<std::chrono::seconds> ttl);

  std::shared_ptr<host::CacheService> cache_;
  std::shared_ptr<host::CacheService> lasting_;
  const host::crypto::EncryptionManager& encryption_;
};

}  // namespace vesk::mcp_sign_in
