#pragma once
// The integration store: every plugin that links outside accounts keeps them
// here. Implementations are safe to call from many threads at once.

#include "host/errors.hpp"
#include "host/store/third_party_integration_auth.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host::store {

// A stored credential the server's encryption key does not open: it was
// encrypted under another VESK_ENCRYPTION_KEY (a key changed or restored
// wrongly). Names the integration and the setting, never a key. Such a record
// can still be deleted, and a new link of the same account replaces it.
class CredentialUnreadable : public VeskException {
 public:
  // `record`: the stored record, its credential left out (none).
  explicit CredentialUnreadable(ThirdPartyIntegrationAuth record)
      : VeskException("The stored credential of the " + record.connector + " integration '" +
                          record.user_identifier +
                          "' cannot be decrypted with this server's VESK_ENCRYPTION_KEY: it was stored under "
                          "another key (or altered). Remove the integration and link the account again",
                      500),
        record_(std::move(record)) {}

  [[nodiscard]] const std::string& user_identifier() const noexcept { return record_.user_identifier; }
  // Every field of the record but the credential: what a plugin that never
  // presents the credential itself still has of it.
  [[nodiscard]] const ThirdPartyIntegrationAuth& record() const noexcept { return record_; }

 private:
  ThirdPartyIntegrationAuth record_;
};

// A listing in which a record whose credential the key does not open is named
// apart, instead of failing the whole listing: one such record must not hide
// its neighbours.
struct IntegrationListing {
  std::vector<ThirdPartyIntegrationAuth> readable;
  // Every field but the credential (none), as CredentialUnreadable::record().
  std::vector<ThirdPartyIntegrationAuth> unreadable;
};

class ThirdPartyIntegrationService {
 public:
  virtual ~ThirdPartyIntegrationService() = default;

  // Stores a new record (its id, selection and times are the store's) and
  // answers it as stored. UserAlreadyExistsException (409) when the (client,
  // user, connector, user_identifier) already has one, unless that one's
  // credential is unreadable (CredentialUnreadable): the new record replaces it.
  //
  // Every read below throws CredentialUnreadable for a record whose
  // credential the server's key does not open.
  virtual ThirdPartyIntegrationAuth create_integration(const ThirdPartyIntegrationAuth& record) const = 0;

  // The record of that key, or nothing. An implementation may answer from what it read
  // lately (SqlIntegrationService: for at most a few seconds, and never past a write of
  // this process), so a write of another process sharing the store may go unseen that long.
  [[nodiscard]] virtual std::optional<ThirdPartyIntegrationAuth> get_integration(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::string& user_identifier) const = 0;

  // The same answer, shared: a record kept in memory goes to every caller as it is, its
  // credential never copied (a credential may be a large JSON text).
  [[nodiscard]] virtual std::shared_ptr<const ThirdPartyIntegrationAuth> get_shared_integration(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::string& user_identifier) const {
    auto found = get_integration(client_id, user_id, connector, user_identifier);
    if (!found) return nullptr;
    return std::make_shared<const ThirdPartyIntegrationAuth>(*std::move(found));
  }

  // The record as the store holds it now, never an answer kept from an earlier read: for
  // a caller that acts on what another process may have written a moment ago (whether
  // another server has already renewed a credential this one is about to renew).
  [[nodiscard]] virtual std::optional<ThirdPartyIntegrationAuth> get_fresh_integration(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::string& user_identifier) const {
    return get_integration(client_id, user_id, connector, user_identifier);
  }

  // The user's records of one connector, oldest first.
  [[nodiscard]] virtual std::vector<ThirdPartyIntegrationAuth> get_integrations(const std::string& client_id,
                                                                                const std::string& user_id,
                                                                                const std::string& connector) const = 0;

  // Every record of a connector across all clients and users, oldest first.
  [[nodiscard]] virtual std::vector<ThirdPartyIntegrationAuth> get_integrations_by_connector(
      const std::string& connector) const = 0;

  // The same two listings, each in its order, with the records whose
  // credential the key does not open named apart instead of thrown. A store
  // whose every credential opens lists them all as readable.
  [[nodiscard]] virtual IntegrationListing list_integrations(const std::string& client_id, const std::string& user_id,
                                                             const std::string& connector) const {
    return {get_integrations(client_id, user_id, connector), {}};
  }
  [[nodiscard]] virtual IntegrationListing list_integrations_by_connector(const std::string& connector) const {
    return {get_integrations_by_connector(connector), {}};
  }

  // With a non-empty `user_identifier`: that record, or nothing. Without one:
  // the selected record, else the most recently updated one, else nothing.
  [[nodiscard]] virtual std::optional<ThirdPartyIntegrationAuth> get_specific_or_default_integration(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::optional<std::string>& user_identifier) const = 0;

  [[nodiscard]] virtual bool has_integration(const std::string& client_id, const std::string& user_id,
                                             const std::string& connector) const = 0;

  // Makes that record the only selected one of the (client, user, connector),
  // atomically. NotFoundException (404) when it does not exist.
  virtual void set_selected_integration(const std::string& client_id, const std::string& user_id,
                                        const std::string& connector, const std::string& user_identifier) const = 0;

  // NotFoundException (404) when it does not exist.
  virtual void delete_integration(const std::string& client_id, const std::string& user_id,
                                  const std::string& connector, const std::string& user_identifier) const = 0;

  // Deletes the record the caller read (found by its id, or by its four key
  // fields when it has none), whatever credential it holds now: one of the same
  // account linked again since is another link, and stays. NotFoundException
  // (404) when it no longer exists.
  virtual void delete_read_integration(const ThirdPartyIntegrationAuth& record) const = 0;

  // Deletes the record (found by its id, or by its four key fields when it has
  // none: one linked again since is not it) only while its credential is
  // still `auth_string` (the one the caller acted on: whose tokens it revoked), in one
  // step that no write of the credential can fall into. Answers nothing once deleted,
  // else the record as it is now (a renewal replaced its credential meanwhile), left
  // in place. NotFoundException (404) when it does not exist.
  [[nodiscard]] virtual std::optional<ThirdPartyIntegrationAuth> delete_integration_holding(
      const ThirdPartyIntegrationAuth& record, const std::optional<std::string>& auth_string) const = 0;

  // Removes the records with these ids in one transaction; unknown ids are skipped.
  virtual void delete_integrations(const std::vector<std::string>& ids) const = 0;

  // Replaces the credential and scopes of the stored record (found by its id,
  // or by its four key fields when it has none) and answers it as stored now.
  // NotFoundException (404) when the record no longer exists.
  virtual ThirdPartyIntegrationAuth update_integration_auth(const ThirdPartyIntegrationAuth& record,
                                                            const std::optional<std::string>& auth_string,
                                                            const std::vector<std::string>& auth_scopes) const = 0;

  // Replaces the credential of the record (found by its id: one linked again
  // since is not it) only while it is still `held` (the one the caller read
  // and acted on), in one step that no other write of the credential can fall
  // into; its scopes stay. Answers nothing once replaced, else the record as
  // it is now (a renewal replaced its credential meanwhile), left as it is.
  // NotFoundException (404) when it does not exist.
  [[nodiscard]] virtual std::optional<ThirdPartyIntegrationAuth> replace_credential_holding(
      const ThirdPartyIntegrationAuth& record, const std::optional<std::string>& held,
      const std::optional<std::string>& auth_string) const = 0;
};

}  // namespace vesk::host::store
