#include "host/identity/user_service.hpp"

#include "host/crypto/random.hpp"
#include "host/errors.hpp"

namespace vesk::host::identity {
namespace {

// Users of no client are stored under the empty client id, so that the
// identifier stays unique among them too.
constexpr std::string_view kColumns = "id, identifier, email, client_id, token_generation";

UserModel from_row(const store::Row& row) {
  UserModel user{row.text(0), row.text(1), row.optional_text(2), row.text(3), row.integer(4)};
  if (user.client_id->empty()) user.client_id.reset();
  return user;
}

std::optional<UserModel> find(store::Database& db, std::string_view condition, const store::Params& params) {
  const auto rows = db.query("SELECT " + std::string(kColumns) + " FROM users WHERE " + std::string(condition), params);
  if (rows.empty()) return std::nullopt;
  return from_row(rows.front());
}

}  // namespace

SqlUserService::SqlUserService(store::Database& database, const ClientAwareService& clients, store::Clock clock)
    : database_(database), clients_(clients), clock_(std::move(clock)) {}

ClientModel SqlUserService::require_client(std::string_view client_key) const {
  auto client = clients_.get_client_by_api_key(client_key);
  if (!client) throw InvalidClientException("Not a valid client");
  return *client;
}

UserModel SqlUserService::get_user(const std::string& user_id) const {
  auto user = find(database_, "id = :id", {user_id});
  if (!user) throw NotFoundException("User not found");
  return *user;
}

UserModel SqlUserService::get_user(std::string_view client_key, const std::string& user_id) const {
  const ClientModel client = require_client(client_key);
  UserModel user = get_user(user_id);
  if (user.client_id && *user.client_id != client.id) throw NotFoundException("User not found");
  return user;
}

std::optional<UserModel> SqlUserService::get_user_by_identifier(std::string_view client_key,
                                                                const std::string& identifier) const {
  const ClientModel client = require_client(client_key);
  return find(database_, "client_id = :c AND identifier = :i", {client.id, identifier});
}

UserModel SqlUserService::create_user(const std::optional<std::string>& client_key, const std::string& identifier,
                                      const std::optional<std::string>& email) const {
  std::optional<std::string> client_id;
  if (client_key) client_id = require_client(*client_key).id;
  if (identifier.empty()) throw BadRequestException("User identifier must not be empty");
  UserModel user{crypto::random_uuid(), identifier, email, client_id};
  try {
    database_.execute(
        "INSERT INTO users (id, client_id, identifier, email, created_at) VALUES (:id, :c, :i, :e, :t)",
        {user.id, client_id.value_or(""), identifier, email, store::to_micros(clock_())});
  } catch (const store::DatabaseError&) {
    // Backends word constraint failures differ; asking again is exact.
    if (find(database_, "client_id = :c AND identifier = :i", {client_id.value_or(""), identifier})) {
      throw UserAlreadyExistsException("User already exists");
    }
    throw;
  }
  return user;
}

std::optional<std::int64_t> SqlUserService::token_generation(const std::string& user_id) const {
  const auto rows = database_.query("SELECT token_generation FROM users WHERE id = :id", {user_id});
  if (rows.empty()) return std::nullopt;
  return rows.front().integer(0);
}

void SqlUserService::delete_user(const std::string& user_id) const {
  const bool deleted = database_.transaction([&](store::Connection& connection) {
    // The stored credentials of a user nobody can act as any more are only a liability.
    connection.execute("DELETE FROM third_party_integrations WHERE user_id = :id", {user_id});
    return connection.execute("DELETE FROM users WHERE id = :id", {user_id}) > 0;
  });
  if (!deleted) throw NotFoundException("User not found");
}

std::int64_t SqlUserService::revoke_tokens(const std::string& user_id) const {
  const auto generation = database_.transaction([&](store::Connection& connection) -> std::optional<std::int64_t> {
    if (connection.execute("UPDATE users SET token_generation = token_generation + 1 WHERE id = :id", {user_id}) ==
        0) {
      return std::nullopt;
    }
    return connection.query("SELECT token_generation FROM users WHERE id = :id", {user_id}).front().integer(0);
  });
  if (!generation) throw NotFoundException("User not found");
  return *generation;
}

}  // namespace vesk::host::identity
