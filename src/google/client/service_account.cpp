#include "google/client/service_account.hpp"

#include "credentials/scopes.hpp"
#include "google/client/endpoints.hpp"
#include "google/client/errors.hpp"
#include "google/client/token_endpoint.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "json/members.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace vesk::google::client {
namespace {

constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

std::string required_text(const json::Object& key, std::string_view name) {
  const auto* value = key.if_contains(name);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) {
    throw ServiceAccountKeyError("The service account key has no \"" + std::string(name) + "\"");
  }
  return std::string(value->as_string());
}

// RS256 over `data`. Key faults are configuration faults; OpenSSL's error
// queue is cleared so its text never travels further.
std::string sign_rs256(const std::string& pem, std::string_view data) {
  struct Fail {
    [[noreturn]] static void with(const char* message) {
      ERR_clear_error();
      throw ServiceAccountKeyError(message);
    }
  };
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) Fail::with("Cannot read the service account's private key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) Fail::with("The service account's private key is not a PEM private key");
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) Fail::with("The service account's private key is not an RSA key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1) {
    Fail::with("Signing with the service account's private key failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, data.size()) !=
      1) {
    Fail::with("Signing with the service account's private key failed");
  }
  signature.resize(length);
  return signature;
}

}  // namespace

ServiceAccountKey ServiceAccountKey::from_json(const json::Object& key) {
  ServiceAccountKey out;
  out.client_email = required_text(key, "client_email");
  out.private_key = required_text(key, "private_key");
  out.private_key_id = json::text_member(key, "private_key_id");
  out.token_uri = json::text_member(key, "token_uri");
  if (out.token_uri.empty()) out.token_uri = std::string(kTokenUri);
  return out;
}

std::shared_ptr<ServiceAccountTokenCache::Entry> ServiceAccountTokenCache::entry_of(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[key];
  if (!entry) entry = std::make_shared<Entry>();
  return entry;
}

std::string ServiceAccountTokenCache::get(const std::string& key, TimePoint now, const std::function<Token()>& fetch) {
  const auto entry = entry_of(key);
  std::lock_guard lock(entry->mutex);
  if (!entry->token.access_token.empty() && now < renewal_time(entry->token.obtained, entry->token.expiry)) {
    return entry->token.access_token;
  }
  entry->token = fetch();
  return entry->token.access_token;
}

void ServiceAccountTokenCache::forget(const std::string& key, const std::string& token) {
  const auto entry = entry_of(key);
  std::lock_guard lock(entry->mutex);
  if (entry->token.access_token == token) entry->token = {};
}

ServiceAccountCredentials::ServiceAccountCredentials(ServiceAccountKey key, std::vector<std::string> scopes,
                                                     std::shared_ptr<ServiceAccountTokenCache> cache, Clock clock)
    : key_(std::move(key)),
      scopes_(std::move(scopes)),
      cache_(cache ? std::move(cache) : std::make_shared<ServiceAccountTokenCache>()),
      clock_(std::move(clock)) {}

ServiceAccountCredentials ServiceAccountCredentials::with_subject(std::string subject) const {
  ServiceAccountCredentials copy = *this;
  copy.subject_ = std::move(subject);
  return copy;
}

std::string ServiceAccountCredentials::make_assertion(TimePoint now) const {
  const auto issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_.private_key_id.empty()) header["kid"] = key_.private_key_id;
  json::Object claims{{"iss", key_.client_email},
                      {"scope", vesk::credentials::join_scopes(scopes_)},
                      {"aud", key_.token_uri},
                      {"iat", issued},
                      {"exp", issued + kAssertionLifetime.count()}};
  if (!subject_.empty()) claims["sub"] = subject_;
  const std::string signing_input =
      host::crypto::base64url_encode(json::dump(header)) + "." + host::crypto::base64url_encode(json::dump(claims));
  return signing_input + "." + host::crypto::base64url_encode(sign_rs256(key_.private_key, signing_input));
}

std::string ServiceAccountCredentials::cache_key() const {
  std::string material = key_.client_email + '\0' + key_.private_key_id + '\0' +
                         host::crypto::sha256_hex(key_.private_key) + '\0' + key_.token_uri + '\0' + subject_;
  for (const auto& scope : scopes_) material += '\0' + scope;
  return host::crypto::sha256_hex(material);
}

std::string ServiceAccountCredentials::token_for_request(http::Client& http) {
  return cache_->get(cache_key(), clock_(), [&] {
    const TimePoint now = clock_();
    const TokenAnswer answer = request_token(http, key_.token_uri,
                                             {{"grant_type", std::string(kJwtBearerGrant)},
                                              {"assertion", make_assertion(now)}},
                                             now, "Getting a service account token failed", kTokenTimeout,
                                             "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL");
    // Without "expires_in" the token is used once and not kept.
    return ServiceAccountTokenCache::Token{answer.access_token, answer.expiry.value_or(now), now};
  });
}

bool ServiceAccountCredentials::refresh_after_rejection(http::Client& http, const std::string& rejected_token) {
  cache_->forget(cache_key(), rejected_token);
  (void)token_for_request(http);
  return true;
}

}  // namespace vesk::google::client
