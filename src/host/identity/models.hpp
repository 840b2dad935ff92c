#pragma once
// Platform identities: clients (applications holding an API key), users
// (people acting through a client) and the bearer tokens issued to users.

#include "host/store/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::host::identity {

struct ClientModel {
  std::string id;  // UUID text
  std::string name;
  // Whether the client may read stored integration records (with credentials).
  bool can_get_integrations = false;
  store::TimePoint created_at{};

  friend bool operator==(const ClientModel&, const ClientModel&) = default;
};

struct UserModel {
  std::string id;  // UUID text
  std::string identifier;
  std::optional<std::string> email;
  // The client the user was created under; absent for users made by an operator.
  std::optional<std::string> client_id;
  // Tokens carry the generation they were issued under; raising it revokes
  // every token issued before.
  std::int64_t token_generation = 0;

  friend bool operator==(const UserModel&, const UserModel&) = default;
};

// A freshly issued bearer token. `token` is a secret: shown to its owner once.
struct TokenComplete {
  std::string token;
  store::TimePoint expires_at{};
};

// A new client and its API key. The key is not stored anywhere: this is the
// only moment it exists in clear.
struct CreatedClient {
  ClientModel client;
  std::string api_key;
};

}  // namespace vesk::host::identity
