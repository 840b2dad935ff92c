#include "server/forget_unreadable_credentials.hpp"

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

void nothing_to_forget(std::size_t stored, const std::string& key_named, std::ostream& err) {
  if (stored == 0) {
    err << "No credentials are stored: nothing to forget.\n";
  } else {
    err << "All " << stored << " stored credentials open with " << key_named << ": nothing to forget.\n";
  }
}

}  // namespace

int forget_unreadable_credentials(const ForgetUnreadableCredentialsCommand& command,
                                  const host::ConfigService& config, std::ostream& out, std::ostream& err) {
  const auto spec = host::crypto::EncryptionManager::key_spec();
  const std::string key_named = host::crypto::key_source_text(spec);
  auto key = host::crypto::find_secret_key(config, spec);
  if (!key) {
    err << "There is no encryption key yet (VESK_ENCRYPTION_KEY is unset and VESK_DATA_DIR holds no "
           "encryption.key): no stored credential opens, and the server's next start makes a new key.\n";
    // A key nobody holds opens nothing stored, exactly as the new one will.
    key = host::crypto::random_bytes(host::crypto::EncryptionManager::kKeySize);
  }
  const host::crypto::EncryptionManager encryption(*std::move(key));
  const auto database = host::store::Database::from_settings(config);
  const host::store::SqlIntegrationService store(*database, encryption);
  const auto scan = store.find_unreadable_credentials();
  const std::size_t found = scan.unreadable.size();

  if (!command.confirmed_count) {
    list(scan.unreadable, out);
    if (found == 0) {
      nothing_to_forget(scan.stored, key_named, err);
      return 0;
    }
    err << found << " of the " << scan.stored << " stored credentials (listed above) do not open with " << key_named
        << ". If the key they were stored under can be found, start the server with it instead. If it is lost, "
           "forget them with\n  vesk-connectors admin forget-unreadable-credentials --confirm "
        << found << "\nthen start the server and have their users link those accounts again.\n";
    return 0;
  }
  if (*command.confirmed_count != found) {
    err << found << " stored credentials do not open with " << key_named << " now, not " << *command.confirmed_count
        << ": nothing was forgotten. List them again (without --confirm) and confirm the count shown.\n";
    return kFailed;
  }
  if (found == 0) {
    nothing_to_forget(scan.stored, key_named, err);
    return 0;
  }
  const auto forgotten = store.forget_credentials(scan.unreadable);
  list(forgotten, out);
  err << "Forgot the " << forgotten.size() << " stored credentials listed above";
  if (forgotten.size() < found) err << " (the others were linked again meanwhile)";
  err << ". Start the server; their users link those accounts again.\n";
  return 0;
}

}  // namespace vesk::server
