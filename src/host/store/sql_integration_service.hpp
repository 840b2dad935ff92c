#pragma once
// The integration store on the host Database. Credentials are encrypted with
// the EncryptionManager before they reach SQL and decrypted on the way out.

#include "host/crypto/encryption_manager.hpp"
#include "host/store/clock.hpp"
#include "host/store/database.hpp"
#include "host/store/recent_reads.hpp"
#include "host/store/third_party_integration_service.hpp"

#include <memory>
#include <set>

namespace vesk::host::store {

// A stored credential this store's key does not open, named by its record and
// never by its secret.
struct UnreadableCredential {
  std::string id;
  std::string connector;
  std::string client_id;
  std::string user_id;
  std::string user_identifier;
  // The encrypted text as found: forgetting it removes the record only while
  // it still holds this text, never a credential stored since.
  std::string sealed;
};

class SqlIntegrationService final : public ThirdPartyIntegrationService {
 public:
  // Keeps references: `database` and `encryption` must outlive the service.
  // `keep_clock` measures how long a record read lately is kept (tests hand in their own).
  SqlIntegrationService(Database& database, const crypto::EncryptionManager& encryption, Clock clock = system_clock(),
                        KeepClock keep_clock = steady_keep_clock());

  // From then on an integration is stored only for a user that exists in
  // the same database (NotFoundException "User not found", 404, otherwise):
  // a deleted user's token is still accepted for a few seconds (see
  // SignedTokenService::kUserCheckTtl), and must not leave credentials
  // behind that nobody can remove. The check and the write are one
  // transaction that holds the user's row, so a deletion cannot fall between.
  void require_existing_users() noexcept { require_user_ = true; }

  // The connectors whose plugin serves a record without ever presenting its
  // credential (a remote catalogue's app, whose tools run by the account's
  // owner id): such a record whose credential the key does not open still
  // serves, so neither the start-up check of the key nor the operator's
  // forgetting of credentials no key opens counts it.
  // At a start, the marks become exactly `connectors`, those the configuration
  // serves so: a connector no longer served so is checked like any other.
  void set_credential_unused_connectors(const std::set<std::string>& connectors) const;
  // Adds `connectors` to the marks, leaving the others (the operator's
  // command, which may run before any server of this version started).
  void note_credential_unused(const std::set<std::string>& connectors) const;

  // Whether the encryption key opens what the store holds, tried on its
  // newest credentials (those of the connectors marked credential-unused
  // aside): KeyConfigError naming VESK_ENCRYPTION_KEY (never a
  // key) when it opens none of them, a warning counting those it does not
  // open when it opens only some. Made once, at start.
  void check_encryption_key() const;

  // Every stored credential the key does not open, in id order, and how many
  // credentials are stored in all. Reads the whole store, a page at a time:
  // for the operator's command, never for a request. A record of a connector
  // marked credential-unused is never among them: it serves as it is,
  // and is only counted, in `left_serving`, when the key does not open it.
  struct UnreadableScan {
    std::vector<UnreadableCredential> unreadable;
    std::size_t stored = 0;
    std::size_t left_serving = 0;
  };
  [[nodiscard]] UnreadableScan find_unreadable_credentials() const;
  // Deletes the records of `found` (from find_unreadable_credentials) whose
  // credential is still the one found, so a link made again in between
  // stays; answers those deleted.
  std::vector<UnreadableCredential> forget_credentials(const std::vector<UnreadableCredential>& found) const;

  ThirdPartyIntegrationAuth create_integration(const ThirdPartyIntegrationAuth& record) const override;
  std::optional<ThirdPartyIntegrationAuth> get_integration(const std::string& client_id, const std::string& user_id,
                                                           const std::string& connector,
                                                           const std::string& user_identifier) const override;
  std::shared_ptr<const ThirdPartyIntegrationAuth> get_shared_integration(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::string& user_identifier) const override;
  std::optional<ThirdPartyIntegrationAuth> get_fresh_integration(const std::string& client_id,
                                                                 const std::string& user_id,
                                                                 const std::string& connector,
                                                                 const std::string& user_identifier) const override;
  std::vector<ThirdPartyIntegrationAuth> get_integrations(const std::string& client_id, const std::string& user_id,
                                                          const std::string& connector) const override;
  std::vector<ThirdPartyIntegrationAuth> get_integrations_by_connector(const std::string& connector) const override;
  IntegrationListing list_integrations(const std::string& client_id, const std::string& user_id,
                                       const std::string& connector) const override;
  IntegrationListing list_integrations_by_connector(const std::string& connector) const override;
  std::optional<ThirdPartyIntegrationAuth> get_specific_or_default_integration(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::optional<std::string>& user_identifier) const override;
  bool has_integration(const std::string& client_id, const std::string& user_id,
                       const std::string& connector) const override;
  void set_selected_integration(const std::string& client_id, const std::string& user_id, const std::string& connector,
                                const std::string& user_identifier) const override;
  void delete_integration(const std::string& client_id, const std::string& user_id, const std::string& connector,
                          const std::string& user_identifier) const override;
  void delete_read_integration(const ThirdPartyIntegrationAuth& record) const override;
  std::optional<ThirdPartyIntegrationAuth> delete_integration_holding(
      const ThirdPartyIntegrationAuth& record, const std::optional<std::string>& auth_string) const override;
  void delete_integrations(const std::vector<std::string>& ids) const override;
  ThirdPartyIntegrationAuth update_integration_auth(const ThirdPartyIntegrationAuth& record,
                                                    const std::optional<std::string>& auth_string,
                                                    const std::vector<std::string>& auth_scopes) const override;
  std::optional<ThirdPartyIntegrationAuth> replace_credential_holding(
      const ThirdPartyIntegrationAuth& record, const std::optional<std::string>& held,
      const std::optional<std::string>& auth_string) const override;

 private:
  // Takes the row's texts rather than copying them. CredentialUnreadable when
  // the key does not open the credential.
  [[nodiscard]] ThirdPartyIntegrationAuth from_row(Row row) const;
  // The rows read, those the key does not open named apart.
  [[nodiscard]] IntegrationListing listing_of(std::vector<Row> rows) const;
  // A listing's records, or CredentialUnreadable for its first it does not open.
  [[nodiscard]] static std::vector<ThirdPartyIntegrationAuth> all_readable(IntegrationListing listing);
  [[nodiscard]] std::optional<std::string> seal(const std::optional<std::string>& auth_string) const;
  // Whether the key opens a stored credential (nothing stored opens).
  [[nodiscard]] bool opens(const std::optional<std::string>& sealed) const;
  // The answer kept under `key`, else `read()`'s, kept for the next caller.
  template <class Read>
  [[nodiscard]] std::shared_ptr<const ThirdPartyIntegrationAuth> kept_or_read(const std::string& key,
                                                                            const Read& read) const;
  [[nodiscard]] std::optional<ThirdPartyIntegrationAuth> read_specific_or_default(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::optional<std::string>& user_identifier) const;

  Database& database_;
  const crypto::EncryptionManager& encryption_;
  Clock clock_;
  bool require_user_ = false;
  // The records found (decrypted) for recent callers, shared with every caller that asks
  // for one; only for a SQLite store, which this process writes through this object: the
  // servers sharing a PostgreSQL store write it without telling each other.
  std::unique_ptr<RecentReads<std::shared_ptr<const ThirdPartyIntegrationAuth>>> recent_;
  // Whether an owner has an integration of a connector, yes or no, under the same rule.
  std::unique_ptr<RecentReads<bool>> recent_has_;
};

}  // namespace vesk::host::store
