#include "host/identity/client_service.hpp"

#include "host/crypto/digest.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"

#include <array>

namespace vesk::host::identity {
namespace {

constexpr std::size_t kKeyIdBytes = 9;    // 12 characters
constexpr std::size_t kSecretBytes = 32;  // 43 characters
constexpr std::size_t kKeyIdLength = 12;
constexpr std::size_t kSecretLength = 43;

struct ParsedKey {
  std::string_view key_id;
  std::string_view secret;
};

std::optional<ParsedKey> parse_key(std::string_view key) {
  if (key.size() != kClientKeyPrefix.size() + kKeyIdLength + 1 + kSecretLength) return std::nullopt;
  if (key.substr(0, kClientKeyPrefix.size()) != kClientKeyPrefix || key[kClientKeyPrefix.size() + kKeyIdLength] != '.') {
    return std::nullopt;
  }
  return ParsedKey{key.substr(kClientKeyPrefix.size(), kKeyIdLength), key.substr(kClientKeyPrefix.size() + kKeyIdLength + 1)};
}

// API keys are long random secrets, so one keyed hash suffices (no slow KDF);
// the per-client salt keeps equal secrets from showing as equal hashes.
// A client row is kept this long for its key's next checks: what a row removed by hand
// from a store shared by several servers can still admit.
constexpr std::chrono::seconds kRecentKeyTtl{5};
// Kept rows are one per client, so this bounds nothing a caller can grow.
constexpr std::size_t kRecentKeys = 10000;

std::string key_hash(std::string_view salt, std::string_view secret) {
  return crypto::to_hex(crypto::hmac_sha256(salt, secret));
}

// The stored form of a presented secret's hash (lower-case hexadecimal), written
// into `out`, which holds twice the MAC's bytes.
std::string_view key_hash_into(const crypto::HmacSha256& salted, std::string_view secret,
                               std::array<char, 2 * crypto::HmacSha256::kSize>& out) {
  const auto mac = salted.mac(secret);
  crypto::write_hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()), out.data());
  return {out.data(), out.size()};
}

}  // namespace

SqlClientService::SqlClientService(store::Database& database, store::Clock clock)
    : database_(database), clock_(std::move(clock)), recent_keys_(database, kRecentKeyTtl, kRecentKeys) {}

std::optional<ClientModel> SqlClientService::get_client_by_api_key(std::string_view api_key) const {
  const auto parsed = parse_key(api_key);
  if (!parsed) return std::nullopt;
  const std::string key_id(parsed->key_id);
  std::optional<std::shared_ptr<const KeyRow>> found = recent_keys_.find(key_id);
  if (!found) {
    const std::uint64_t writes = recent_keys_.writes_before_read();
    const auto rows = database_.query(
        "SELECT id, name, can_get_integrations, created_at, key_salt, key_hash FROM clients WHERE key_id = :k",
        {key_id});
    if (rows.empty()) return std::nullopt;
    const auto& row = rows.front();
    found = std::make_shared<const KeyRow>(
        KeyRow{crypto::HmacSha256(row.text(4)), row.text(5),
               ClientModel{row.text(0), row.text(1), row.integer(2) != 0, store::from_micros(row.integer(3))}});
    recent_keys_.keep(key_id, *found, writes);
  }
  const KeyRow& key_row = **found;
  // The secret is checked on every call, kept row or not.
  std::array<char, 2 * crypto::HmacSha256::kSize> hash;
  if (!crypto::constant_time_equals(key_hash_into(key_row.salted, parsed->secret, hash), key_row.hash)) {
    return std::nullopt;
  }
  return key_row.client;
}

bool SqlClientService::is_api_key_valid(std::string_view api_key) const {
  return get_client_by_api_key(api_key).has_value();
}

CreatedClient SqlClientService::create_client(const std::string& name, bool can_get_integrations) const {
  if (name.empty()) throw BadRequestException("Client name must not be empty");
  CreatedClient created;
  created.client = ClientModel{crypto::random_uuid(), name, can_get_integrations,
                               store::from_micros(store::to_micros(clock_()))};
  const std::string key_id = crypto::random_token(kKeyIdBytes);
  const std::string secret = crypto::random_token(kSecretBytes);
  const std::string salt = crypto::random_token(16);
  created.api_key = std::string(kClientKeyPrefix) + key_id + "." + secret;
  database_.execute(
      "INSERT INTO clients (id, name, can_get_integrations, key_id, key_salt, key_hash, created_at) "
      "VALUES (:id, :n, :g, :k, :s, :h, :t)",
      {created.client.id, name, can_get_integrations, key_id, salt, key_hash(salt, secret),
       store::to_micros(created.client.created_at)});
  return created;
}

}  // namespace vesk::host::identity
