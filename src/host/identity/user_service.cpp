#include "host/identity/user_service.hpp"

#include "host/crypto/random.hpp"
#include "host/errors.hpp"

namespace vesk::host::identity {
namespace {

// Users of no client are stored under the empty client id, so that the
// identifier stays unique among them too.
constexpr std::string_view kColumns = "id, identifier, email, client_id";

UserModel from_row(const store::Row& row) {
  UserModel user{row.text(0), row.text(1), row.optional_text(2), row.text(3)};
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

}  // namespace vesk::host::identity
