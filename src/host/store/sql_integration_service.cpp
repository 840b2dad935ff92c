#include "host/store/sql_integration_service.hpp"

#include "host/crypto/random.hpp"
#include "host/crypto/secret_key.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "json/json.hpp"

#include <set>

namespace vesk::host::store {
namespace {

constexpr std::string_view kColumns =
    "id, client_id, user_id, connector, user_identifier, auth_string, auth_scopes, selected, created_at, updated_at";

std::string select_where(std::string_view condition) {
  return "SELECT " + std::string(kColumns) + " FROM third_party_integrations WHERE " + std::string(condition);
}

constexpr std::string_view kByKey = "client_id = :c AND user_id = :u AND connector = :n AND user_identifier = :i";
constexpr std::string_view kByOwner = "client_id = :c AND user_id = :u AND connector = :n";

std::string scopes_to_text(const std::vector<std::string>& scopes) {
  json::Array array;
  for (const auto& s : scopes) array.emplace_back(s);
  return json::dump(array);
}

std::vector<std::string> scopes_from_text(const std::string& text) {
  std::vector<std::string> out;
  try {
    const json::Value value = json::parse(text);
    for (const auto& item : value.as_array()) out.emplace_back(item.as_string());
  } catch (const std::exception&) {
    throw DatabaseError("stored integration scopes are not a list of texts");
  }
  return out;
}

// How many of the newest stored credentials the start-up check of the key tries.
constexpr std::size_t kKeyCheckSample = 64;
// Rows read at once when the whole store is searched for credentials the key does not open.
constexpr std::size_t kScanPage = 500;

NotFoundException integration_not_found() { return NotFoundException("Integration not found"); }

// As long as a deleted user's token stays good (SignedTokenService::kUserCheckTtl): what
// another process's write to the same store file can leave unseen.
constexpr std::chrono::seconds kRecentLookupTtl{5};
constexpr std::size_t kRecentLookups = 10000;
// Credentials are mostly tokens, but some are JSON texts of any size: the kept records
// stay within this many bytes whatever their callers stored.
constexpr std::size_t kRecentRecordBytes = std::size_t{64} << 20;

// Ids are UUID texts and connectors plugin names, so only the identifier, last, may hold
// a line break. A named record's key is the same for get_integration and for
// get_specific_or_default_integration, which answer it alike, so both share what is kept;
// the default (no name) has no '=', so it is never taken for the record named "".
// Made in one allocation: a chain of + makes and regrows a string at each step, on
// every keyed look-up.
std::string owner_key(const std::string& client_id, const std::string& user_id, const std::string& connector) {
  std::string key;
  key.reserve(client_id.size() + user_id.size() + connector.size() + 3);
  key.append(client_id).append(1, '\n').append(user_id).append(1, '\n').append(connector).append(1, '\n');
  return key;
}

std::string record_key(const std::string& client_id, const std::string& user_id, const std::string& connector,
                       const std::string& user_identifier) {
  return owner_key(client_id, user_id, connector) + '=' + user_identifier;
}

std::string lookup_key(const std::string& client_id, const std::string& user_id, const std::string& connector,
                       const std::optional<std::string>& user_identifier) {
  if (user_identifier && !user_identifier->empty()) {
    return record_key(client_id, user_id, connector, *user_identifier);
  }
  return owner_key(client_id, user_id, connector);
}

// What a kept record holds, near enough to bound them all.
std::size_t bytes_of(const ThirdPartyIntegrationAuth& r) {
  std::size_t bytes = sizeof r + r.id.size() + r.client_id.size() + r.user_id.size() + r.connector.size() +
                      r.user_identifier.size() + (r.auth_string ? r.auth_string->size() : 0);
  for (const auto& scope : r.auth_scopes) bytes += sizeof scope + scope.size();
  return bytes;
}

// What a read inside a transaction adds to hold the rows it reads until the
// end, so a concurrent write waits for it: PostgreSQL locks them; SQLite's
// immediate transaction admits one writer at a time from its start already.
std::string_view rows_held(Backend backend) { return backend == Backend::kPostgresql ? " FOR UPDATE" : ""; }

constexpr std::string_view kMarkCredentialUnused =
    "INSERT INTO credential_unused_connectors (connector) VALUES (:n) ON CONFLICT (connector) DO NOTHING";

}  // namespace

SqlIntegrationService::SqlIntegrationService(Database& database, const crypto::EncryptionManager& encryption,
                                             Clock clock, KeepClock keep_clock)
    : database_(database), encryption_(encryption), clock_(std::move(clock)) {
  if (database_.backend() == Backend::kSqlite) {
    recent_ = std::make_unique<RecentReads<std::shared_ptr<const ThirdPartyIntegrationAuth>>>(
        database_, kRecentLookupTtl, kRecentLookups, kRecentRecordBytes, keep_clock);
    recent_has_ = std::make_unique<RecentReads<bool>>(database_, kRecentLookupTtl, kRecentLookups,
                                                      RecentReads<bool>::kAnyBytes, std::move(keep_clock));
  }
}

template <class Read>
std::shared_ptr<const ThirdPartyIntegrationAuth> SqlIntegrationService::kept_or_read(const std::string& key,
                                                                                   const Read& read) const {
  if (auto found = recent_->find(key)) return *std::move(found);
  const std::uint64_t writes = recent_->writes_before_read();
  std::optional<ThirdPartyIntegrationAuth> found = read();
  if (!found) return nullptr;
  auto shared = std::make_shared<const ThirdPartyIntegrationAuth>(*std::move(found));
  recent_->keep(key, shared, writes, bytes_of(*shared));
  return shared;
}

ThirdPartyIntegrationAuth SqlIntegrationService::from_row(Row row) const {
  ThirdPartyIntegrationAuth r;
  r.id = row.take_text(0);
  r.client_id = row.take_text(1);
  r.user_id = row.take_text(2);
  r.connector = row.take_text(3);
  r.user_identifier = row.take_text(4);
  r.auth_scopes = scopes_from_text(row.text(6));
  r.selected = row.integer(7) != 0;
  r.created_at = from_micros(row.integer(8));
  r.updated_at = from_micros(row.integer(9));
  if (const auto sealed = row.take_optional_text(5)) {
    try {
      r.auth_string = encryption_.decrypt(*sealed);
    } catch (const crypto::DecryptionError&) {
      throw CredentialUnreadable(std::move(r));
    }
  }
  return r;
}

IntegrationListing SqlIntegrationService::listing_of(std::vector<Row> rows) const {
  IntegrationListing listing;
  for (auto& row : rows) {
    try {
      listing.readable.push_back(from_row(std::move(row)));
    } catch (const CredentialUnreadable& unreadable) {
      listing.unreadable.push_back(unreadable.record());
    }
  }
  return listing;
}

std::vector<ThirdPartyIntegrationAuth> SqlIntegrationService::all_readable(IntegrationListing listing) {
  if (!listing.unreadable.empty()) throw CredentialUnreadable(std::move(listing.unreadable.front()));
  return std::move(listing.readable);
}

bool SqlIntegrationService::opens(const std::optional<std::string>& sealed) const {
  if (!sealed) return true;
  try {
    (void)encryption_.decrypt(*sealed);
    return true;
  } catch (const crypto::DecryptionError&) {
    return false;
  }
}

void SqlIntegrationService::check_encryption_key() const {
  const auto rows = database_.query(
      "SELECT auth_string FROM third_party_integrations WHERE auth_string IS NOT NULL AND connector NOT IN (SELECT "
      "connector FROM credential_unused_connectors) ORDER BY updated_at DESC, id LIMIT " +
      std::to_string(kKeyCheckSample));
  std::size_t unopened = 0;
  for (const auto& row : rows) {
    if (!opens(row.optional_text(0))) ++unopened;
  }
  if (rows.empty() || unopened == 0) return;
  if (unopened == rows.size()) {
    // Serving would answer an error on every stored integration: a wrong key
    // restored is far more likely than every credential gone bad.
    throw crypto::KeyConfigError(
        crypto::key_source_text(crypto::EncryptionManager::key_spec()) + " opens none of the " +
        std::to_string(rows.size()) +
        " newest stored credentials: they were encrypted under another key. Set the key they were stored under; "
        "if it is lost, list and forget the credentials no key opens with `vesk-connectors admin "
        "forget-unreadable-credentials`, then link those accounts again");
  }
  logger("store")->warn(
      "{} of the {} newest stored credentials were encrypted under another key than VESK_ENCRYPTION_KEY; their "
      "integrations answer an error saying so until they are removed or linked again",
      unopened, rows.size());
}

SqlIntegrationService::UnreadableScan SqlIntegrationService::find_unreadable_credentials() const {
  UnreadableScan scan;
  std::set<std::string, std::less<>> unused;
  for (auto& row : database_.query("SELECT connector FROM credential_unused_connectors")) {
    unused.insert(row.take_text(0));
  }
  std::string after;
  for (;;) {
    auto rows = database_.query(
        "SELECT id, connector, client_id, user_id, user_identifier, auth_string FROM third_party_integrations "
        "WHERE id > :after ORDER BY id LIMIT " +
            std::to_string(kScanPage),
        {after});
    for (auto& row : rows) {
      ++scan.stored;
      auto sealed = row.take_optional_text(5);
      if (opens(sealed)) continue;
      if (unused.contains(row.text(1))) {
        ++scan.left_serving;
        continue;
      }
      scan.unreadable.push_back(
          {row.text(0), row.take_text(1), row.take_text(2), row.take_text(3), row.take_text(4), std::move(*sealed)});
    }
    if (rows.size() < kScanPage) return scan;
    after = rows.back().text(0);
  }
}

std::vector<UnreadableCredential> SqlIntegrationService::forget_credentials(
    const std::vector<UnreadableCredential>& found) const {
  if (found.empty()) return {};
  return database_.transaction([&](Connection& c) {
    std::vector<UnreadableCredential> forgotten;
    for (const auto& credential : found) {
      if (c.execute("DELETE FROM third_party_integrations WHERE id = :id AND auth_string = :a",
                    {credential.id, credential.sealed}) > 0) {
        forgotten.push_back(credential);
      }
    }
    return forgotten;
  });
}

std::optional<std::string> SqlIntegrationService::seal(const std::optional<std::string>& auth_string) const {
  if (!auth_string) return std::nullopt;
  return encryption_.encrypt(*auth_string);
}

ThirdPartyIntegrationAuth SqlIntegrationService::create_integration(const ThirdPartyIntegrationAuth& record) const {
  ThirdPartyIntegrationAuth stored = record;
  stored.id = crypto::random_uuid();
  stored.selected = false;
  stored.created_at = stored.updated_at = from_micros(to_micros(clock_()));
  const Params values{stored.id,
                      stored.client_id,
                      stored.user_id,
                      stored.connector,
                      stored.user_identifier,
                      seal(stored.auth_string),
                      scopes_to_text(stored.auth_scopes),
                      to_micros(stored.created_at),
                      to_micros(stored.updated_at)};
  try {
    database_.transaction([&](Connection& c) {
      // The no-op update locks the user's row until the insert is committed:
      // a deletion either comes first (and this finds no row) or waits.
      if (require_user_ && c.execute("UPDATE users SET id = id WHERE id = :u", {stored.user_id}) == 0) {
        throw NotFoundException("User not found");
      }
      // A record of the same account encrypted under another key is of no
      // use to anyone, and its error asks the user for this very link.
      for (const auto& row : c.query("SELECT id, auth_string FROM third_party_integrations WHERE " + std::string(kByKey),
                                     {stored.client_id, stored.user_id, stored.connector, stored.user_identifier})) {
        if (!opens(row.optional_text(1))) {
          c.execute("DELETE FROM third_party_integrations WHERE id = :id", {row.text(0)});
        }
      }
      c.execute(
          "INSERT INTO third_party_integrations (id, client_id, user_id, connector, user_identifier, auth_string, "
          "auth_scopes, selected, created_at, updated_at) VALUES (:id, :c, :u, :n, :i, :a, :s, 0, :t1, :t2)",
          values);
    });
  } catch (const DatabaseError&) {
    // Backends word constraint failures differ; asking the store again is exact.
    if (get_fresh_integration(record.client_id, record.user_id, record.connector, record.user_identifier)) {
      throw UserAlreadyExistsException("Integration already exists");
    }
    throw;
  }
  return stored;
}

std::optional<ThirdPartyIntegrationAuth> SqlIntegrationService::get_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::string& user_identifier) const {
  if (!recent_) return get_fresh_integration(client_id, user_id, connector, user_identifier);
  auto found = get_shared_integration(client_id, user_id, connector, user_identifier);
  if (!found) return std::nullopt;
  return *found;
}

std::shared_ptr<const ThirdPartyIntegrationAuth> SqlIntegrationService::get_shared_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::string& user_identifier) const {
  if (!recent_) {
    return ThirdPartyIntegrationService::get_shared_integration(client_id, user_id, connector, user_identifier);
  }
  const auto read = [&] { return get_fresh_integration(client_id, user_id, connector, user_identifier); };
  return kept_or_read(record_key(client_id, user_id, connector, user_identifier), read);
}

std::optional<ThirdPartyIntegrationAuth> SqlIntegrationService::get_fresh_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::string& user_identifier) const {
  auto rows = database_.query(select_where(kByKey), {client_id, user_id, connector, user_identifier});
  if (rows.empty()) return std::nullopt;
  return from_row(std::move(rows.front()));
}

std::vector<ThirdPartyIntegrationAuth> SqlIntegrationService::get_integrations(const std::string& client_id,
                                                                               const std::string& user_id,
                                                                               const std::string& connector) const {
  return all_readable(list_integrations(client_id, user_id, connector));
}

std::vector<ThirdPartyIntegrationAuth> SqlIntegrationService::get_integrations_by_connector(
    const std::string& connector) const {
  return all_readable(list_integrations_by_connector(connector));
}

IntegrationListing SqlIntegrationService::list_integrations(const std::string& client_id, const std::string& user_id,
                                                            const std::string& connector) const {
  return listing_of(
      database_.query(select_where(kByOwner) + " ORDER BY created_at, id", {client_id, user_id, connector}));
}

IntegrationListing SqlIntegrationService::list_integrations_by_connector(const std::string& connector) const {
  return listing_of(database_.query(select_where("connector = :n") + " ORDER BY created_at, id", {connector}));
}

std::optional<ThirdPartyIntegrationAuth> SqlIntegrationService::get_specific_or_default_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::optional<std::string>& user_identifier) const {
  const auto read = [&] { return read_specific_or_default(client_id, user_id, connector, user_identifier); };
  if (!recent_) return read();
  auto found = kept_or_read(lookup_key(client_id, user_id, connector, user_identifier), read);
  if (!found) return std::nullopt;
  return *found;
}

std::optional<ThirdPartyIntegrationAuth> SqlIntegrationService::read_specific_or_default(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::optional<std::string>& user_identifier) const {
  // An empty name is what an empty "x-vesk-integration" header gives: it names nothing.
  if (user_identifier && !user_identifier->empty()) {
    return get_fresh_integration(client_id, user_id, connector, *user_identifier);
  }
  auto rows = database_.query(
      select_where(kByOwner) + " ORDER BY selected DESC, updated_at DESC, created_at DESC, id DESC LIMIT 1",
      {client_id, user_id, connector});
  if (rows.empty()) return std::nullopt;
  return from_row(std::move(rows.front()));
}

bool SqlIntegrationService::has_integration(const std::string& client_id, const std::string& user_id,
                                            const std::string& connector) const {
  const auto read = [&] {
    return !database_
                .query("SELECT id FROM third_party_integrations WHERE " + std::string(kByOwner) + " LIMIT 1",
                       {client_id, user_id, connector})
                .empty();
  };
  if (!recent_has_) return read();
  // A no is kept as well as a yes: asking before connecting is what a plugin does on
  // every call, and any write of this process (a new integration) drops the answer.
  const std::string key = lookup_key(client_id, user_id, connector, std::nullopt);
  if (const auto found = recent_has_->find(key)) return *found;
  const std::uint64_t writes = recent_has_->writes_before_read();
  const bool found = read();
  recent_has_->keep(key, found, writes);
  return found;
}

void SqlIntegrationService::set_selected_integration(const std::string& client_id, const std::string& user_id,
                                                     const std::string& connector,
                                                     const std::string& user_identifier) const {
  // All of the owner's records are held first, in one fixed order, so
  // concurrent selections queue up instead of interleaving or deadlocking,
  // and each later statement sees the previous selection committed.
  const std::string lock = " ORDER BY id" + std::string(rows_held(database_.backend()));
  database_.transaction([&](Connection& c) {
    std::optional<std::string> target;
    for (const auto& row : c.query("SELECT id, user_identifier FROM third_party_integrations WHERE " +
                                       std::string(kByOwner) + lock,
                                   {client_id, user_id, connector})) {
      if (row.text(1) == user_identifier) target = row.text(0);
    }
    if (!target) throw integration_not_found();
    c.execute("UPDATE third_party_integrations SET selected = 0 WHERE " + std::string(kByOwner),
              {client_id, user_id, connector});
    c.execute("UPDATE third_party_integrations SET selected = 1 WHERE id = :id", {*target});
  });
}

void SqlIntegrationService::delete_integration(const std::string& client_id, const std::string& user_id,
                                               const std::string& connector,
                                               const std::string& user_identifier) const {
  if (database_.execute("DELETE FROM third_party_integrations WHERE " + std::string(kByKey),
                        {client_id, user_id, connector, user_identifier}) == 0) {
    throw integration_not_found();
  }
}

void SqlIntegrationService::delete_read_integration(const ThirdPartyIntegrationAuth& record) const {
  const auto deleted =
      record.id.empty()
          ? database_.execute("DELETE FROM third_party_integrations WHERE " + std::string(kByKey),
                              {record.client_id, record.user_id, record.connector, record.user_identifier})
          : database_.execute("DELETE FROM third_party_integrations WHERE id = :id", {record.id});
  if (deleted == 0) throw integration_not_found();
}

std::optional<ThirdPartyIntegrationAuth> SqlIntegrationService::delete_integration_holding(
    const ThirdPartyIntegrationAuth& record, const std::optional<std::string>& auth_string) const {
  // The credential is compared once decrypted (each encryption of a text differs), so the
  // row is read, held and deleted in one transaction: a renewal's write waits and then
  // finds it gone. Found by its id, as a renewal writes it: a record of the same account
  // linked again since is another link, with a pair this caller never revoked.
  const std::string held(rows_held(database_.backend()));
  return database_.transaction([&](Connection& c) -> std::optional<ThirdPartyIntegrationAuth> {
    auto rows = record.id.empty()
                    ? c.query(select_where(kByKey) + held,
                              {record.client_id, record.user_id, record.connector, record.user_identifier})
                    : c.query(select_where("id = :id") + held, {record.id});
    if (rows.empty()) throw integration_not_found();
    ThirdPartyIntegrationAuth now = from_row(std::move(rows.front()));
    if (now.auth_string != auth_string) return now;
    c.execute("DELETE FROM third_party_integrations WHERE id = :id", {now.id});
    return std::nullopt;
  });
}

void SqlIntegrationService::delete_integrations(const std::vector<std::string>& ids) const {
  if (ids.empty()) return;
  database_.transaction([&](Connection& c) {
    for (const auto& id : ids) c.execute("DELETE FROM third_party_integrations WHERE id = :id", {id});
  });
}

void SqlIntegrationService::set_credential_unused_connectors(const std::set<std::string>& connectors) const {
  database_.transaction([&](Connection& c) {
    for (auto& row : c.query("SELECT connector FROM credential_unused_connectors")) {
      if (!connectors.contains(row.text(0))) {
        c.execute("DELETE FROM credential_unused_connectors WHERE connector = :n", {row.take_text(0)});
      }
    }
    for (const auto& connector : connectors) c.execute(kMarkCredentialUnused, {connector});
  });
}

void SqlIntegrationService::note_credential_unused(const std::set<std::string>& connectors) const {
  if (connectors.empty()) return;
  database_.transaction([&](Connection& c) {
    for (const auto& connector : connectors) c.execute(kMarkCredentialUnused, {connector});
  });
}

ThirdPartyIntegrationAuth SqlIntegrationService::update_integration_auth(
    const ThirdPartyIntegrationAuth& record, const std::optional<std::string>& auth_string,
    const std::vector<std::string>& auth_scopes) const {
  const std::int64_t now = to_micros(clock_());
  return database_.transaction([&](Connection& c) {
    const std::string set =
        "UPDATE third_party_integrations SET auth_string = :a, auth_scopes = :s, updated_at = :t WHERE ";
    const Params values{seal(auth_string), scopes_to_text(auth_scopes), now};
    std::vector<Row> rows;
    if (!record.id.empty()) {
      Params params = values;
      params.emplace_back(record.id);
      if (c.execute(set + "id = :id", params) == 0) throw integration_not_found();
      rows = c.query(select_where("id = :id"), {record.id});
    } else {
      Params params = values;
      for (const auto* key : {&record.client_id, &record.user_id, &record.connector, &record.user_identifier}) {
        params.emplace_back(*key);
      }
      if (c.execute(set + std::string(kByKey), params) == 0) throw integration_not_found();
      rows = c.query(select_where(kByKey),
                     {record.client_id, record.user_id, record.connector, record.user_identifier});
    }
    return from_row(std::move(rows.at(0)));
  });
}

std::optional<ThirdPartyIntegrationAuth> SqlIntegrationService::replace_credential_holding(
    const ThirdPartyIntegrationAuth& record, const std::optional<std::string>& held,
    const std::optional<std::string>& auth_string) const {
  const std::int64_t now = to_micros(clock_());
  // Compared once decrypted, as delete_integration_holding does: read, held
  // and written in one transaction, so a renewal's write waits for it.
  const std::string rows_locked(rows_held(database_.backend()));
  return database_.transaction([&](Connection& c) -> std::optional<ThirdPartyIntegrationAuth> {
    auto rows = c.query(select_where("id = :id") + rows_locked, {record.id});
    if (rows.empty()) throw integration_not_found();
    ThirdPartyIntegrationAuth stored = from_row(std::move(rows.front()));
    if (stored.auth_string != held) return stored;
    c.execute("UPDATE third_party_integrations SET auth_string = :a, updated_at = :t WHERE id = :id",
              {seal(auth_string), now, stored.id});
    return std::nullopt;
  });
}

}  // namespace vesk::host::store
