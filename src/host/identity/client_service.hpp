#pragma once
// Clients and their API keys. A key has the form "vsk_" + key id + "." +
// secret: the key id finds the client's row through an index, and the secret
// is checked against a salted hash in constant time. Keys contain no ":", so
// "key:token" header values split unambiguously.

#include "host/crypto/digest.hpp"
#include "host/identity/models.hpp"
#include "host/store/clock.hpp"
#include "host/store/database.hpp"
#include "host/store/recent_reads.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host::identity {

// How every client API key begins; messages that tell a caller which kind of
// key to use name it.
inline constexpr std::string_view kClientKeyPrefix = "vsk_";

class ClientAwareService {
 public:
  virtual ~ClientAwareService() = default;
  // The client owning `api_key`, or nothing (also for malformed keys).
  [[nodiscard]] virtual std::optional<ClientModel> get_client_by_api_key(std::string_view api_key) const = 0;
};

class VerifyClientService {
 public:
  virtual ~VerifyClientService() = default;
  // True when `api_key` belongs to a client.
  [[nodiscard]] virtual bool is_api_key_valid(std::string_view api_key) const = 0;
};

class CreateClientService {
 public:
  virtual ~CreateClientService() = default;
  // BadRequestException (400) for an empty name.
  [[nodiscard]] virtual CreatedClient create_client(const std::string& name,
                                                    bool can_get_integrations = false) const = 0;
};

class SqlClientService final : public ClientAwareService, public VerifyClientService, public CreateClientService {
 public:
  // Keeps a reference: `database` must outlive the service.
  explicit SqlClientService(store::Database& database, store::Clock clock = store::system_clock());

  std::optional<ClientModel> get_client_by_api_key(std::string_view api_key) const override;
  bool is_api_key_valid(std::string_view api_key) const override;
  CreatedClient create_client(const std::string& name, bool can_get_integrations = false) const override;

 private:
  // A client row as a key check needs it: its salt taken in as the MAC's key once,
  // for every check the row is kept for.
  struct KeyRow {
    crypto::HmacSha256 salted;
    std::string hash;
    ClientModel client;
  };

  store::Database& database_;
  store::Clock clock_;
  // The rows of recently presented key ids, so that a busy caller's key is checked
  // without a trip to the store: no process ever changes or removes a client's key.
  // Shared, so that a kept row costs a check no copy.
  store::RecentReads<std::shared_ptr<const KeyRow>> recent_keys_;
};

}  // namespace vesk::host::identity
