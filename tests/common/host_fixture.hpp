#pragma once
// Real host services for one test: an embedded store in a temporary
// directory, its integration, client and token services, and an in-process
// cache whose clock the test moves.

#include "host/cache/memory_cache.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/token_service.hpp"
#include "host/store/database.hpp"
#include "host/store/sql_integration_service.hpp"
#include "host/store/test_store.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace vesk::common::testing {

class ManualSteadyClock {
 public:
  [[nodiscard]] std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [offset = offset_] { return std::chrono::steady_clock::time_point(std::chrono::seconds(offset->load())); };
  }
  void advance(std::chrono::seconds by) const { *offset_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<long long>> offset_ = std::make_shared<std::atomic<long long>>(1'000'000);
};

struct HostServices {
  HostServices()
      : store(host::store::Backend::kSqlite),
        database(store.open()),
        integrations(*database, encryption),
        clients(*database),
        tokens(clients, host::crypto::random_bytes(32)),
        cache([this] {
          host::MemoryCacheOptions options;
          options.now = clock.clock();
          return options;
        }()) {}

  ManualSteadyClock clock;
  host::store::testing::TestStore store;
  std::unique_ptr<host::store::Database> database;
  host::crypto::EncryptionManager encryption{host::crypto::random_bytes(32)};
  host::store::SqlIntegrationService integrations;
  host::identity::SqlClientService clients;
  host::identity::SignedTokenService tokens;
  host::MemoryCache cache;
};

}  // namespace vesk::common::testing
