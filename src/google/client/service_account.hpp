#pragma once
// The server's Google service account: it signs an RS256 JWT with its private
// key and trades it at the token endpoint for an access token, optionally
// acting for a Workspace user (domain-wide delegation).

#include "google/client/credentials.hpp"
#include "host/runtime/mutex.hpp"
#include "json/json.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::google::client {

// The fields of a service account's JSON key that signing needs.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;     // PEM (PKCS#8 or PKCS#1)
  std::string private_key_id;  // optional, sent as the JWT "kid"
  std::string token_uri;       // the key's, else Google's token endpoint

  // ServiceAccountKeyError naming the missing member.
  [[nodiscard]] static ServiceAccountKey from_json(const json::Object& key);
};

// Access tokens of service accounts, kept until shortly before they expire so
// that per-request credentials do not each mint a token. Entries are keyed by
// a digest of key, scopes and subject. Safe to share between threads; callers
// of one key wait for one exchange instead of racing, and a fiber waiting for
// it leaves its carrier to others (the exchange is an outside call).
class ServiceAccountTokenCache {
 public:
  struct Token {
    std::string access_token;
    TimePoint expiry{};
    TimePoint obtained{};
  };

  // The cached token of `key` until its renewal time (renewal_time), else the result of
  // `fetch`, which is stored. `fetch` runs with that key's entry locked.
  [[nodiscard]] std::string get(const std::string& key, TimePoint now, const std::function<Token()>& fetch);
  // Drops the entry of `key` when it still holds `token`.
  void forget(const std::string& key, const std::string& token);

 private:
  struct Entry {
    host::runtime::FiberMutex mutex;  // held across the exchange
    Token token VESK_GUARDED_BY(mutex);
  };
  std::shared_ptr<Entry> entry_of(const std::string& key);

  host::runtime::ThreadMutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_ VESK_GUARDED_BY(mutex_);
};

class ServiceAccountCredentials final : public Credentials {
 public:
  static constexpr std::chrono::seconds kAssertionLifetime{3600};

  // A null cache means a private one: tokens then live as long as this object.
  ServiceAccountCredentials(ServiceAccountKey key, std::vector<std::string> scopes,
                            std::shared_ptr<ServiceAccountTokenCache> cache = nullptr, Clock clock = system_clock());

  // The same account acting for `subject` (an e-mail address). The empty
  // subject acts as the service account itself.
  [[nodiscard]] ServiceAccountCredentials with_subject(std::string subject) const;

  [[nodiscard]] const std::string& service_account_email() const noexcept { return key_.client_email; }
  [[nodiscard]] const std::vector<std::string>& scopes() const noexcept { return scopes_; }
  [[nodiscard]] const std::string& subject() const noexcept { return subject_; }

  // The signed JWT assertion for an exchange at `now`.
  [[nodiscard]] std::string make_assertion(TimePoint now) const;

  [[nodiscard]] std::string token_for_request(http::Client& http) override;
  [[nodiscard]] bool refresh_after_rejection(http::Client& http, const std::string& rejected_token) override;

 private:
  [[nodiscard]] std::string cache_key() const;

  ServiceAccountKey key_;
  std::vector<std::string> scopes_;
  std::string subject_;
  std::shared_ptr<ServiceAccountTokenCache> cache_;
  Clock clock_;
};

}  // namespace vesk::google::client
