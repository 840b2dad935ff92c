#include "google/credentials/task_handoff.hpp"

#include "google/credentials/auth.hpp"
#include "host/cache/cache_service.hpp"
#include "host/crypto/encryption_manager.hpp"

namespace vesk::google::credentials {

void hand_credentials_to_task(host::CacheService& cache, const host::crypto::EncryptionManager& encryption,
                              const std::string& key, const GoogleCredentials& credentials, std::chrono::seconds ttl) {
  cache.set(key, encryption.encrypt(credentials.to_json()), ttl);
}

std::unique_ptr<GoogleCredentials> take_task_credentials(host::CacheService& cache,
                                                         const host::crypto::EncryptionManager& encryption,
                                                         const std::string& key, ClientSettingsPtr client,
                                                         std::shared_ptr<const ServiceAccountSetting> account) {
  const auto stored = cache.get_and_delete(key);
  if (!stored) return nullptr;
  return GoogleCredentials::from_json(encryption.decrypt(*stored), std::move(client), std::move(account));
}

}  // namespace vesk::google::credentials
