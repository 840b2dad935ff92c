#pragma once
// Shared pieces of the MCP sign-in tests: a throw-away identity store with one
// client (real SQLite, real signed tokens), an API-key check over it, and a
// request as the MCP endpoint would receive it.

#include <memory>
#include <string>
#include <utility>

#include "handler/api_key/api_key.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/token_service.hpp"
#include "host/identity/user_service.hpp"
#include "host/store/test_store.hpp"
#include "web/request.hpp"

namespace vesk::mcp_sign_in::testing {

class ClientKeyValidator final : public handler::ApiKeyValidator {
 public:
  explicit ClientKeyValidator(const host::identity::ClientAwareService& clients) : clients_(clients) {}
  std::optional<host::identity::ClientModel> find_client(std::string_view api_key) const override {
    return clients_.get_client_by_api_key(api_key);
  }

 private:
  const host::identity::ClientAwareService& clients_;
};

// Clients, users and tokens on a private SQLite store; one client exists. As
// on a server, a token is good only while its user's tokens were not revoked
// (what was read of the user's row is trusted for kUserCheckTtl on `clock`).
struct Identity {
  Identity()
      : store(host::store::Backend::kSqlite),
        database(store.open()),
        clients(*database, clock.clock()),
        users(*database, clients, clock.clock()),
        tokens(clients, host::crypto::random_bytes(32), clock.clock(),
               host::identity::SignedTokenService::kDefaultTtl, &users),
        encryption(host::crypto::random_bytes(32)),
        client_key(clients.create_client("mcp").api_key) {}

  [[nodiscard]] std::shared_ptr<const handler::AuthenticationSchema> api_key_schema() const {
    return std::make_shared<handler::ApiKeyAuthenticationSchema>(std::make_shared<ClientKeyValidator>(clients));
  }
  // A user of the client and a token for it.
  [[nodiscard]] std::string user_token(const std::string& identifier) const {
    return tokens.create_token(users.create_user(client_key, identifier)).token;
  }

  host::store::testing::ManualClock clock;
  host::store::testing::TestStore store;
  std::unique_ptr<host::store::Database> database;
  host::identity::SqlClientService clients;
  host::identity::SqlUserService users;
  host::identity::SignedTokenService tokens;
  host::crypto::EncryptionManager encryption;
  std::string client_key;
};

// A POST to an MCP endpoint carrying `headers`.
inline web::Request mcp_request(web::Headers headers) {
  return web::make_request("POST", "/mcp", std::move(headers), "{}");
}

}  // namespace vesk::mcp_sign_in::testing
