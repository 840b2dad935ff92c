#pragma once
// Every host service a plugin may ask for, built once from settings at start
// and handed to plugins by reference (constructor injection: nothing looks a
// service up at call time). The members refer to each other, so the object
// never moves; it outlives every plugin and the HTTP server.

#include "host/cache/cache_service.hpp"
#include "host/config_service.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/token_service.hpp"
#include "host/identity/user_service.hpp"
#include "host/store/database.hpp"
#include "host/store/sql_integration_service.hpp"
#include "host/runtime/executor.hpp"
#include "host/queue/task_queue.hpp"
#include "http/client.hpp"
#include "server/credential_unused.hpp"

#include <memory>
#include <string>

namespace vesk::server {

class HostServices {
 public:
  // Builds every service from `config`:
  //   cache        VESK_REDIS_URL (Redis) else in-process (VESK_CACHE_MAX_BYTES)
  //   lasting      what must outlive the process: the cache with Redis, else
  //                kept in the database (host/store/store_cache.hpp)
  //   database     VESK_DATABASE_URL (PostgreSQL) else SQLite under VESK_DATA_DIR
  //   encryption   VESK_ENCRYPTION_KEY else a key file in VESK_DATA_DIR
  //   tokens       VESK_TOKEN_SIGNING_KEY else a key file in VESK_DATA_DIR
  //   http client  VESK_UPSTREAM_REMAP, VESK_USER_AGENT, VESK_MAX_RESPONSE_BYTES
  //   task queue   VESK_TASK_BROKER_URL (Redis workers) else the shared executor
  //                (VESK_WORKER_CONCURRENCY threads)
  //   documents    VESK_DOCUMENT_MAX_CONVERSIONS, the bound of the process's
  //                document conversions at once (document::conversion_permits)
  //   work limits  VESK_FANOUT_*, VESK_MAX_*_PER_REQUEST, VESK_MAX_ITEMS_PER_WALK,
  //                VESK_MAX_BYTES_PER_COUNTING_WALK, VESK_REQUEST_TIMEOUT_SECONDS,
  //                VESK_TASK_TIMEOUT_SECONDS, VESK_RETRY_* (host::runtime::WorkLimits),
  //                in force process-wide
  // A bad or missing setting throws, naming the setting.
  // `credential_unused` (PluginList::credential_unused_connectors of the
  // plugins this process serves) become the store's marks before the key is
  // checked: all of them when complete; when not, they are added, and the
  // marks of connectors this process knows nothing of stay as they are.
  explicit HostServices(std::shared_ptr<const host::ConfigService> config,
                        const CredentialUnused& credential_unused = {});
  ~HostServices();
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  [[nodiscard]] const host::ConfigService& config() const noexcept { return *config_; }
  [[nodiscard]] host::CacheService& cache() const noexcept { return *cache_; }
  [[nodiscard]] const std::shared_ptr<host::CacheService>& shared_cache() const noexcept { return cache_; }
  // The cache for what must outlive the process and be seen by every server
  // (the MCP sign-in's clients and tokens): the shared cache, or the store.
  [[nodiscard]] const std::shared_ptr<host::CacheService>& lasting_cache() const noexcept { return lasting_cache_; }
  [[nodiscard]] const host::crypto::EncryptionManager& encryption() const noexcept { return *encryption_; }
  [[nodiscard]] const host::store::ThirdPartyIntegrationService& integrations() const noexcept {
    return *integrations_;
  }

  // Identity: clients (API keys), users and bearer tokens.
  [[nodiscard]] const host::identity::ClientAwareService& client_aware_service() const noexcept { return *clients_; }
  [[nodiscard]] const host::identity::CreateClientService& create_client_service() const noexcept { return *clients_; }
  [[nodiscard]] const host::identity::GetUserService& get_user_service() const noexcept { return *users_; }
  [[nodiscard]] const host::identity::CreateUserService& create_user_service() const noexcept { return *users_; }
  [[nodiscard]] const host::identity::ManageUserService& manage_user_service() const noexcept { return *users_; }
  [[nodiscard]] const host::identity::VerifyTokenService& verify_token_service() const noexcept { return *tokens_; }
  [[nodiscard]] const host::identity::CreateTokenService& create_token_service() const noexcept { return *tokens_; }

  [[nodiscard]] http::Client& http_client() const noexcept { return *http_; }
  [[nodiscard]] const std::shared_ptr<http::Client>& shared_http_client() const noexcept { return http_; }
  // The process's one bounded executor for fan-out and background work.
  [[nodiscard]] host::runtime::Executor& executor() const noexcept { return *executor_; }
  [[nodiscard]] const std::shared_ptr<host::runtime::Executor>& shared_executor() const noexcept { return executor_; }
  [[nodiscard]] host::queue::TaskQueue& task_queue() const noexcept { return *task_queue_; }
  [[nodiscard]] const std::shared_ptr<host::queue::TaskQueue>& shared_task_queue() const noexcept {
    return task_queue_;
  }

 private:
  // Declaration order is construction order; destruction runs backwards, so
  // the queue and executor stop before the stores they may still be using.
  std::shared_ptr<const host::ConfigService> config_;
  std::unique_ptr<host::crypto::EncryptionManager> encryption_;
  std::unique_ptr<host::store::Database> database_;
  std::unique_ptr<host::store::SqlIntegrationService> integrations_;
  std::unique_ptr<host::identity::SqlClientService> clients_;
  std::unique_ptr<host::identity::SqlUserService> users_;
  std::unique_ptr<host::identity::SignedTokenService> tokens_;
  std::shared_ptr<host::CacheService> cache_;
  std::shared_ptr<host::CacheService> lasting_cache_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<host::runtime::Executor> executor_;
  std::shared_ptr<host::queue::TaskQueue> task_queue_;
};

}  // namespace vesk::server
