#include "google/credentials/auth.hpp"
#include "google/credentials/task_handoff.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace vesk::google {
namespace {

TEST(GoogleTaskHandoff, CredentialTravelsEncryptedWithoutSecretAndIsReadOnce) {
  const host::ConfigService config({{"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
                                    {"GOOGLE_CLIENT_ID", "client-a"},
                                    {"GOOGLE_CLIENT_SECRET", "secret-a"}},
                                   false);
  host::MemoryCache cache;
  const host::crypto::EncryptionManager encryption(std::string(32, 'k'));
  const auto client = credentials::GoogleClientSettings::from_config(config);
  const credentials::GoogleCredentials credentials("access-1", "refresh-1", "2030-01-01T00:00:00", client);
  credentials::hand_credentials_to_task(cache, encryption, "google_drive::auth:ada@example.com", credentials,
                                 std::chrono::seconds(1800));

  const auto stored = cache.get("google_drive::auth:ada@example.com");
  ASSERT_TRUE(stored);
  for (const char* secret : {"access-1", "refresh-1", "secret-a"}) {
    EXPECT_EQ(stored->find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(encryption.decrypt(*stored).find("secret-a"), std::string::npos);

  const auto taken = credentials::take_task_credentials(cache, encryption, "google_drive::auth:ada@example.com", client, nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token(), "access-1");
  EXPECT_EQ(taken->refresh_token(), "refresh-1");
  EXPECT_FALSE(cache.get("google_drive::auth:ada@example.com"));
  EXPECT_FALSE(credentials::take_task_credentials(cache, encryption, "google_drive::auth:ada@example.com", client, nullptr));

  cache.set("google_drive::auth:eve@example.com", "not encrypted");
  EXPECT_THROW((void)credentials::take_task_credentials(cache, encryption, "google_drive::auth:eve@example.com", client, nullptr),
               host::crypto::DecryptionError);
}

}  // namespace
}  // namespace vesk::google
