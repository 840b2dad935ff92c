#include "host/store/schema.hpp"

#include "host/logging.hpp"

#include <span>
#include <string_view>

namespace vesk::host::store {
namespace {

// Each step is applied once, in order, and never edited after release: a
// change is a new step. The SQL is the common subset of SQLite and PostgreSQL.
// Times are microseconds since the epoch; flags are 0 or 1.
constexpr std::string_view kStep1[] = {
    // Integrations: at most one record per (client, user, connector, account),
    // and at most one selected per (client, user, connector).
    R"(CREATE TABLE third_party_integrations (
         id TEXT PRIMARY KEY,
         client_id TEXT NOT NULL,
         user_id TEXT NOT NULL,
         connector TEXT NOT NULL,
         user_identifier TEXT NOT NULL,
         auth_string TEXT,
         auth_scopes TEXT NOT NULL,
         selected INTEGER NOT NULL DEFAULT 0,
         created_at BIGINT NOT NULL,
         updated_at BIGINT NOT NULL,
         UNIQUE (client_id, user_id, connector, user_identifier)))",
    R"(CREATE UNIQUE INDEX third_party_integrations_one_selected
         ON third_party_integrations (client_id, user_id, connector) WHERE selected = 1)",
    R"(CREATE INDEX third_party_integrations_by_connector ON third_party_integrations (connector))",
    // Clients: the API key is found by its public key id and checked against
    // a salted hash; the key itself is never stored.
    R"(CREATE TABLE clients (
         id TEXT PRIMARY KEY,
         name TEXT NOT NULL,
         can_get_integrations INTEGER NOT NULL DEFAULT 0,
         key_id TEXT NOT NULL UNIQUE,
         key_salt TEXT NOT NULL,
         key_hash TEXT NOT NULL,
         created_at BIGINT NOT NULL))",
    // Users: an identifier is unique within its client; '' stands for users
    // that belong to no client (SQL UNIQUE would let NULLs repeat).
    R"(CREATE TABLE users (
         id TEXT PRIMARY KEY,
         client_id TEXT NOT NULL DEFAULT '',
         identifier TEXT NOT NULL,
         email TEXT,
         created_at BIGINT NOT NULL,
         UNIQUE (client_id, identifier)))",
};

// Users: a token generation, raised to revoke every token issued before.
constexpr std::string_view kStep2[] = {
    R"(ALTER TABLE users ADD COLUMN token_generation BIGINT NOT NULL DEFAULT 0)",
};

// Entries of the cache kept in the store (store_cache.hpp): what
// must outlive the process when no shared cache is configured. Keys and
// values are base64 of their bytes; expires_at is NULL for an entry that
// never expires.
constexpr std::string_view kStep3[] = {
    R"(CREATE TABLE cache_entries (
         entry_key TEXT PRIMARY KEY,
         entry_value TEXT NOT NULL,
         expires_at BIGINT))",
    R"(CREATE INDEX cache_entries_by_expiry ON cache_entries (expires_at))",
};

// Connectors whose plugin serves a record without presenting its credential
// (SqlIntegrationService::set_credential_unused_connectors): the key's checks pass
// their records by.
constexpr std::string_view kStep4[] = {
    R"(CREATE TABLE credential_unused_connectors (connector TEXT PRIMARY KEY))",
};

const std::span<const std::string_view> kSteps[] = {kStep1, kStep2, kStep3, kStep4};

}  // namespace

int latest_schema_version() { return int(std::size(kSteps)); }

void migrate(Connection& connection) {
  connection.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  const auto rows = connection.query("SELECT version FROM schema_version");
  int version = 0;
  if (rows.empty()) {
    connection.execute("INSERT INTO schema_version (version) VALUES (0)");
  } else {
    version = int(rows.front().integer(0));
  }
  if (version > latest_schema_version()) {
    // A newer program migrated this store; its steps only add, so carry on.
    logger("store")->warn("store schema version {} is newer than this program's {}", version,
                          latest_schema_version());
    return;
  }
  for (int step = version; step < latest_schema_version(); ++step) {
    for (const auto sql : kSteps[step]) connection.execute(sql);
    connection.execute("UPDATE schema_version SET version = :v", {step + 1});
    logger("store")->info("store schema migrated to version {}", step + 1);
  }
}

}  // namespace vesk::host::store
