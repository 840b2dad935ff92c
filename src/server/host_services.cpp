#include "server/host_services.hpp"

#include "document/conversion_child.hpp"
#include "document/converter_check.hpp"
#include "document/conversion_permits.hpp"
#include "host/cache/make_cache_service.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/logging.hpp"
#include "host/retired_settings.hpp"
#include "host/store/store_cache.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "host/runtime/work_limits.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vesk::server {

HostServices::HostServices(std::shared_ptr<const host::ConfigService> config,
                           const CredentialUnused& credential_unused)
    : config_(std::move(config)) {
  if (!config_) throw std::invalid_argument("HostServices needs a ConfigService");
  host::warn_of_retired_settings(*config_);
  auto key = host::crypto::load_secret_key_noting_generation(*config_, host::crypto::EncryptionManager::key_spec());
  encryption_ = std::make_unique<host::crypto::EncryptionManager>(std::move(key.bytes));
  database_ = host::store::Database::from_settings(*config_);
  integrations_ = std::make_unique<host::store::SqlIntegrationService>(*database_, *encryption_);
  integrations_->require_existing_users();
  // Before the check, which passes the records of these connectors by: a
  // connector served without its credential no more is checked from now on.
  if (credential_unused.complete) {
    integrations_->set_credential_unused_connectors(credential_unused.connectors);
  } else {
    integrations_->note_credential_unused(credential_unused.connectors);
  }
  try {
    integrations_->check_encryption_key();
  } catch (const host::crypto::KeyConfigError&) {
    // A key made just now for a store written under another (the key file
    // lost): left behind, the next start would take it for the store's key,
    // and the operator for one worth keeping. Nothing was stored under it, and
    // every process that read it meanwhile refuses the same store.
    if (key.generated_file) {
      std::error_code ignored;
      std::filesystem::remove(*key.generated_file, ignored);
      host::logger("crypto")->warn("removed {} again, generated at this start: it opens none of the stored "
                                   "credentials",
                                   key.generated_file->string());
    }
    throw;
  }
  clients_ = std::make_unique<host::identity::SqlClientService>(*database_);
  users_ = std::make_unique<host::identity::SqlUserService>(*database_, *clients_);
  tokens_ = std::make_unique<host::identity::SignedTokenService>(
      host::identity::SignedTokenService::from_settings(*config_, *clients_, *users_));
  cache_ = host::make_cache_service(*config_);
  // An in-process cache is gone at a restart; the store is not.
  lasting_cache_ = std::dynamic_pointer_cast<host::MemoryCache>(cache_) ? std::make_shared<host::store::StoreCache>(*database_)
                                                                        : cache_;
  http_ = http::make_http_client(*config_);
  // Every request's fan-out, page walks and caps follow these from now on.
  host::runtime::set_work_limits(host::runtime::WorkLimits::from_config(*config_));
  const auto memory = host::runtime::MemoryBudgetSettings::from_config(*config_);
  host::runtime::configure_memory_budget(memory);
  // Bytes that wait on slow peers wait there, shared between keys as memory is.
  host::runtime::configure_spool(host::runtime::SpoolSettings::from_config(*config_, memory));
  executor_ = host::queue::make_executor(*config_);
  task_queue_ = host::queue::make_task_queue(*config_, cache_, executor_);
  document::configure_conversion_permits(*config_);
  document::configure_conversion_children(*config_);
  document::check_converters();
}

HostServices::~HostServices() = default;

}  // namespace vesk::server
