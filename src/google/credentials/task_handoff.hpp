#pragma once
// Handing a user's Google credential to a queued task through the shared
// cache. The entry is encrypted (the cache may be a Redis other programs can
// read), holds no client secret (the credential's JSON form leaves it out: a
// worker has its own settings), and is removed by the read that redeems it,
// so a token sits in the cache no longer than the task needs.

#include <chrono>
#include <memory>
#include <string>

namespace vesk::host {
class CacheService;
}  // namespace vesk::host
namespace vesk::host::crypto {
class EncryptionManager;
}

namespace vesk::google::credentials {

class GoogleCredentials;
struct GoogleClientSettings;
struct ServiceAccountSetting;
using ClientSettingsPtr = std::shared_ptr<const GoogleClientSettings>;

// Stores `credentials` under `key` for `ttl`.
void hand_credentials_to_task(host::CacheService& cache, const host::crypto::EncryptionManager& encryption,
                              const std::string& key, const GoogleCredentials& credentials, std::chrono::seconds ttl);

// The credential stored under `key`, removed in the same step; null when there
// is none (expired, or redeemed already). host::crypto::DecryptionError for an
// entry this key did not write.
[[nodiscard]] std::unique_ptr<GoogleCredentials> take_task_credentials(host::CacheService& cache,
                                                                       const host::crypto::EncryptionManager& encryption,
                                                                       const std::string& key,
                                                                       ClientSettingsPtr client,
                                                                       std::shared_ptr<const ServiceAccountSetting> account);

}  // namespace vesk::google::credentials
