#pragma once
// Platform users. A user made through a client belongs to it, and its
// identifier is unique within that client; operators can also make users
// that belong to no client.

#include "host/identity/client_service.hpp"
#include "host/identity/models.hpp"
#include "host/store/clock.hpp"
#include "host/store/database.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::host::identity {

class GetUserService {
 public:
  virtual ~GetUserService() = default;
  // NotFoundException (404) when there is no such user.
  [[nodiscard]] virtual UserModel get_user(const std::string& user_id) const = 0;
  // As above, for a caller holding `client_key`: InvalidClientException (401)
  // for a key of no client, NotFoundException when the user belongs to
  // another client.
  [[nodiscard]] virtual UserModel get_user(std::string_view client_key, const std::string& user_id) const = 0;
  // The client's user with that identifier, or nothing.
  // InvalidClientException (401) for a key of no client.
  [[nodiscard]] virtual std::optional<UserModel> get_user_by_identifier(std::string_view client_key,
                                                                        const std::string& identifier) const = 0;
};

class CreateUserService {
 public:
  virtual ~CreateUserService() = default;
  // Creates a user of the client holding `client_key`, or of no client when
  // it is absent. InvalidClientException (401) for a key of no client,
  // BadRequestException (400) for an empty identifier,
  // UserAlreadyExistsException (409) when the identifier is taken.
  [[nodiscard]] virtual UserModel create_user(const std::optional<std::string>& client_key,
                                              const std::string& identifier,
                                              const std::optional<std::string>& email = std::nullopt) const = 0;
};

// What verifying a token needs to know about its user.
class UserTokenStateService {
 public:
  virtual ~UserTokenStateService() = default;
  // The user's token generation, or nothing when there is no such user.
  [[nodiscard]] virtual std::optional<std::int64_t> token_generation(const std::string& user_id) const = 0;
};

// Cutting a user off, for operators.
class ManageUserService {
 public:
  virtual ~ManageUserService() = default;
  // Removes the user and the integrations stored for it, in one transaction.
  // NotFoundException (404) when there is no such user.
  virtual void delete_user(const std::string& user_id) const = 0;
  // Makes every token issued to the user so far invalid; answers the new
  // generation. NotFoundException (404) when there is no such user.
  virtual std::int64_t revoke_tokens(const std::string& user_id) const = 0;
};

class SqlUserService final : public GetUserService,
                             public CreateUserService,
                             public UserTokenStateService,
                             public ManageUserService {
 public:
  // Keeps references: both must outlive the service.
  SqlUserService(store::Database& database, const ClientAwareService& clients,
                 store::Clock clock = store::system_clock());

  UserModel get_user(const std::string& user_id) const override;
  UserModel get_user(std::string_view client_key, const std::string& user_id) const override;
  std::optional<UserModel> get_user_by_identifier(std::string_view client_key,
                                                  const std::string& identifier) const override;
  UserModel create_user(const std::optional<std::string>& client_key, const std::string& identifier,
                        const std::optional<std::string>& email = std::nullopt) const override;
  std::optional<std::int64_t> token_generation(const std::string& user_id) const override;
  void delete_user(const std::string& user_id) const override;
  std::int64_t revoke_tokens(const std::string& user_id) const override;

 private:
  [[nodiscard]] ClientModel require_client(std::string_view client_key) const;

  store::Database& database_;
  const ClientAwareService& clients_;
  store::Clock clock_;
};

}  // namespace vesk::host::identity
