#include "server/forget_unreadable_credentials.hpp"

#include "host/crypto/digest.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/crypto/secret_key.hpp"
#include "host/store/database.hpp"
#include "host/store/sql_integration_service.hpp"
#include "json/json.hpp"

#include <ostream>
#include <string>

namespace vesk::server {
namespace {

constexpr int kFailed = 1;

void list(const std::vector<host::store::UnreadableCredential>& credentials, std::ostream& out) {
  for (const auto& credential : credentials) {
    json::Object line;
    line["connector"] = credential.connector;
    line["client_id"] = credential.client_id;
    line["user_id"] = credential.user_id;
    line["user_identifier"] = credential.user_identifier;
    out << json::dump(line) << '\n';
  }
}

// Names the very set listed: each record by its id and the encrypted text it
// held, so a record linked again, renewed or added since gives another token,
// where a count could stay the same.
std::string confirmation_of(const std::vector<host::store::UnreadableCredential>& credentials) {
  std::string named;
  for (const auto& credential : credentials) {
    // Ids are UUID texts; the encrypted text goes in by its digest, of fixed length.
    named.append(credential.id).append(1, ' ').append(host::crypto::sha256_hex(credential.sealed)).append(1, '\n');
  }
  return host::crypto::sha256_hex(named).substr(0, ForgetUnreadableCredentialsCommand::kConfirmationDigits);
}

// The records of apps that serve without their credential, which no key
// opens either: said, so the operator knows they were seen and left.
void left_serving(std::size_t count, std::ostream& err) {
  if (count == 0) return;
  err << count << " stored credentials of ACI apps do not open either, but those apps serve them without the "
                  "credential: they are left as they are, and keep serving.\n";
}

void nothing_to_forget(const host::store::SqlIntegrationService::UnreadableScan& scan, const std::string& key_named,
                       std::ostream& err) {
  const std::size_t others = scan.stored - scan.left_serving;
  if (scan.stored == 0) {
    err << "No credentials are stored: nothing to forget.\n";
  } else if (scan.left_serving == 0) {
    err << "All " << others << " stored credentials open with " << key_named << ": nothing to forget.\n";
  } else if (others == 0) {
    err << "No other credentials are stored: nothing to forget.\n";
  } else {
    err << "The other " << others << " stored credentials open with " << key_named << ": nothing to forget.\n";
  }
}

}  // namespace

int forget_unreadable_credentials(const ForgetUnreadableCredentialsCommand& command,
                                  const host::ConfigService& config, const PluginList& plugins, std::ostream& out,
                                  std::ostream& err) {
  const auto spec = host::crypto::EncryptionManager::key_spec();
  const std::string key_named = host::crypto::key_source_text(spec);
  // A key file that is there but cannot be read fails here: only one that is
  // not there at all means there is no key yet.
  auto key = host::crypto::find_secret_key(config, spec);
  if (!key) {
    err << "There is no encryption key yet (VESK_ENCRYPTION_KEY is unset and VESK_DATA_DIR holds no "
           "encryption.key): no stored credential opens, and the server's next start makes a new key.\n";
    // A key nobody holds opens nothing stored, exactly as the new one will.
    key = host::crypto::random_bytes(host::crypto::EncryptionManager::kKeySize);
  }
  // The apps that serve their records without the credential, as configured
  // now: marked before anything is read, so none of their records is listed
  // even where no server has marked them yet.
  const PluginList all = plugins.expanded();
  const CredentialUnused credential_unused = all.credential_unused_connectors();
  // A source not set up here leaves the marks the servers set up for it made,
  // which keep its records out of the listing: only one that could not list
  // its plugins leaves their records unknown.
  if (!all.unlisted().empty()) {
    err << "error: " << all.unlisted().front()
        << ". Without them, the records their apps serve without a credential cannot be told from the others: "
           "nothing was listed or forgotten. Run this again once they can be listed.\n";
    return kFailed;
  }
  const host::crypto::EncryptionManager encryption(*std::move(key));
  const auto database = host::store::Database::from_settings(config);
  const host::store::SqlIntegrationService store(*database, encryption);
  store.note_credential_unused(credential_unused.connectors);
  const auto scan = store.find_unreadable_credentials();
  const std::size_t found = scan.unreadable.size();

  if (!command.confirmation) {
    list(scan.unreadable, out);
    left_serving(scan.left_serving, err);
    if (found == 0) {
      nothing_to_forget(scan, key_named, err);
      return 0;
    }
    err << found << " of the " << scan.stored << " stored credentials (listed above) do not open with " << key_named
        << ". If the key they were stored under can be found, start the server with it instead. If it is lost, "
           "forget them with\n  vesk-connectors admin forget-unreadable-credentials --confirm "
        << confirmation_of(scan.unreadable)
        << "\nthen start the server and have their users link those accounts again. The token names the "
           "credentials listed: once one of them changes, or another no key opens is stored, list again.\n";
    return 0;
  }
  if (found == 0) {
    nothing_to_forget(scan, key_named, err);
    return 0;
  }
  if (*command.confirmation != confirmation_of(scan.unreadable)) {
    err << "The stored credentials that do not open with " << key_named << " are not the ones listed with "
        << *command.confirmation << " (" << found
        << " now: one was linked again, renewed or stored since, or the key differs): nothing was forgotten. List "
           "them again (without --confirm) and confirm with the token shown then.\n";
    return kFailed;
  }
  const auto forgotten = store.forget_credentials(scan.unreadable);
  list(forgotten, out);
  err << "Forgot the " << forgotten.size() << " stored credentials listed above";
  if (forgotten.size() < found) err << " (the others were linked again meanwhile)";
  err << ". Start the server; their users link those accounts again.\n";
  left_serving(scan.left_serving, err);
  return 0;
}

}  // namespace vesk::server
