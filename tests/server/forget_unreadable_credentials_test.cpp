#include "host/crypto/base64.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/store/sql_integration_service.hpp"
#include "host/store/test_store.hpp"
#include "json/json.hpp"
#include "server/executable_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::server {
namespace {

using host::store::Backend;
using host::store::testing::ManualClock;
using host::store::testing::TestStore;

// Only so that a broken build fails instead of hanging the suite.
constexpr auto kStuckGuard = std::chrono::seconds(60);

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// A store whose newest credentials were stored under a key since lost, with
// older ones under the key in force: the start is refused until the operator
// lists and forgets the ones no key opens, and the readable ones stay.
class ForgetUnreadableCredentialsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgresql && !host::store::testing::postgres_url()) {
      GTEST_SKIP() << "VESK_TEST_DATABASE_URL is not set";
    }
    store_ = std::make_unique<TestStore>(GetParam());
    if (GetParam() == Backend::kSqlite) {
      data_dir_ = store_->directory();
    } else {
      data_dir_ = std::filesystem::temp_directory_path() / ("vesk-forget-" + host::crypto::random_token(9));
      env_.push_back("VESK_DATABASE_URL=" + store_->options().target);
      env_.push_back("VESK_TOKEN_SIGNING_KEY=" + host::crypto::base64_encode(host::crypto::random_bytes(32)));
    }
  }
  void TearDown() override {
    if (GetParam() == Backend::kPostgresql) {
      std::error_code ignored;
      std::filesystem::remove_all(data_dir_, ignored);
    }
  }

  // Stores `identifiers` under `key`, one clock tick apart, after everything stored so far.
  void store_under(const std::string& key, const std::vector<std::string>& identifiers) {
    const auto database = store_->open();
    const host::crypto::EncryptionManager encryption(key);
    const host::store::SqlIntegrationService store(*database, encryption, clock_.clock(), clock_.keep_clock());
    for (const auto& identifier : identifiers) {
      clock_.advance();
      host::store::ThirdPartyIntegrationAuth record;
      record.client_id = kClient;
      record.user_id = kUser;
      record.connector = identifier.starts_with("mail") ? "google_mail" : "github";
      record.user_identifier = identifier;
      record.auth_string = "secret-of-" + identifier;
      (void)store.create_integration(record);
    }
  }

  CommandRun run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    testing::Process process(VESK_CONNECTORS_BINARY, args, data_dir_, env);
    const auto status = process.wait(kStuckGuard);
    EXPECT_TRUE(status) << "still running";
    EXPECT_EQ(process.out.find("secret-of-"), std::string::npos) << "a credential reached the output";
    EXPECT_EQ(process.err.find("secret-of-"), std::string::npos) << "a credential reached the output";
    for (const auto& entry : extra_env) {
      const std::string value = entry.substr(entry.find('=') + 1);
      EXPECT_EQ(process.out.find(value), std::string::npos) << "a key reached the output";
      EXPECT_EQ(process.err.find(value), std::string::npos) << "a key reached the output";
    }
    return {status.value_or(-1), process.out, process.err};
  }

  // The identifiers of the credentials a listing names, each line one whole record without a secret.
  static std::multiset<std::string> listed(const std::string& out) {
    std::multiset<std::string> identifiers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto record = json::parse(line).as_object();
      EXPECT_EQ(record.size(), 4u) << line;
      EXPECT_EQ(record.at("client_id").as_string(), kClient);
      EXPECT_EQ(record.at("user_id").as_string(), kUser);
      const std::string identifier(record.at("user_identifier").as_string());
      EXPECT_EQ(record.at("connector").as_string(), identifier.starts_with("mail") ? "google_mail" : "github");
      identifiers.insert(identifier);
    }
    return identifiers;
  }

  void expect_serving(const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    testing::Process server(VESK_CONNECTORS_BINARY, {"serve", "--port", "0"}, data_dir_, env);
    ASSERT_FALSE(testing::serving_port(server).empty()) << server.err;
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(kStuckGuard), 0) << server.err;
  }

  static inline const std::string kClient = "6f1c1c0e-0000-4000-8000-000000000001";
  static inline const std::string kUser = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

  std::unique_ptr<TestStore> store_;
  std::filesystem::path data_dir_;
  std::vector<std::string> env_;
  ManualClock clock_;
};

TEST_P(ForgetUnreadableCredentialsTest, OnlyTheCredentialsNoKeyOpensAreForgottenThenTheServerStarts) {
  const std::string in_force = host::crypto::random_bytes(32);
  const std::string key_env = "VESK_ENCRYPTION_KEY=" + host::crypto::base64_encode(in_force);
  store_under(in_force, {"octocat", "mail-alice@example.com"});
  // Every credential the start-up check tries is under the lost key; one
  // identifier would break a line and quote its way out of a naive listing.
  std::vector<std::string> lost_names{"line\nbreak \"quoted\""};
  for (int i = 0; i < 64; ++i) lost_names.push_back((i % 2 ? "mail-" : "hub-") + std::to_string(i));
  store_under(host::crypto::random_bytes(32), lost_names);
  const std::multiset<std::string> lost(lost_names.begin(), lost_names.end());

  const CommandRun refused = run({"serve", "--port", "0"}, {key_env});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("error: VESK_ENCRYPTION_KEY"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("admin forget-unreadable-credentials"), std::string::npos) << refused.err;
  // The other admin commands keep refusing such a store.
  EXPECT_EQ(run({"admin", "create-client", "ops"}, {key_env}).status, 1);

  const CommandRun listing = run({"admin", "forget-unreadable-credentials"}, {key_env});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listed(listing.out), lost);
  EXPECT_NE(listing.err.find("65 of the 67 stored credentials"), std::string::npos) << listing.err;
  EXPECT_NE(listing.err.find("forget-unreadable-credentials --confirm 65\n"), std::string::npos) << listing.err;

  // A count that is not what is found now forgets nothing.
  for (const char* count : {"64", "0"}) {
    SCOPED_TRACE(count);
    const CommandRun wrong = run({"admin", "forget-unreadable-credentials", "--confirm", count}, {key_env});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.out.empty()) << wrong.out;
    EXPECT_NE(wrong.err.find("nothing was forgotten"), std::string::npos) << wrong.err;
  }

  const CommandRun forgotten = run({"admin", "forget-unreadable-credentials", "--confirm", "65"}, {key_env});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(listed(forgotten.out), lost);
  const CommandRun after = run({"admin", "forget-unreadable-credentials"}, {key_env});
  EXPECT_TRUE(after.out.empty()) << after.out;
  EXPECT_NE(after.err.find("All 2 stored credentials open"), std::string::npos) << after.err;

  {
    const auto database = store_->open();
    const host::crypto::EncryptionManager encryption(in_force);
    const host::store::SqlIntegrationService store(*database, encryption);
    EXPECT_EQ(store.get_integration(kClient, kUser, "github", "octocat")->auth_string, "secret-of-octocat");
    EXPECT_EQ(store.get_integration(kClient, kUser, "google_mail", "mail-alice@example.com")->auth_string,
              "secret-of-mail-alice@example.com");
  }
  expect_serving({key_env});
}

INSTANTIATE_TEST_SUITE_P(Backends, ForgetUnreadableCredentialsTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresql),
                         [](const auto& info) { return std::string(host::store::testing::backend_name(info.param)); });

// The embedded default with its key file lost: a refused start leaves no new
// key file behind, the listing makes none, and once the credentials are
// forgotten the server starts with a key of its own.
TEST(LostKeyFileTest, TheEmbeddedServerStartsAgainOnceTheUnreadableCredentialsAreForgotten) {
  TestStore store(Backend::kSqlite);
  const auto data_dir = store.directory();
  const auto key_file = data_dir / "encryption.key";
  {
    const auto database = store.open();
    const host::crypto::EncryptionManager lost(host::crypto::random_bytes(32));
    const host::store::SqlIntegrationService integrations(*database, lost);
    for (const char* identifier : {"octocat", "hubot"}) {
      host::store::ThirdPartyIntegrationAuth record;
      record.client_id = host::crypto::random_uuid();
      record.user_id = host::crypto::random_uuid();
      record.connector = "github";
      record.user_identifier = identifier;
      record.auth_string = std::string("secret-of-") + identifier;
      (void)integrations.create_integration(record);
    }
  }
  const auto run = [&](const std::vector<std::string>& args) {
    testing::Process process(VESK_CONNECTORS_BINARY, args, data_dir);
    const auto status = process.wait(kStuckGuard);
    EXPECT_EQ(process.out.find("secret-of-"), std::string::npos);
    EXPECT_EQ(process.err.find("secret-of-"), std::string::npos);
    return CommandRun{status.value_or(-1), process.out, process.err};
  };

  for (int attempt = 0; attempt < 2; ++attempt) {
    const CommandRun refused = run({"serve", "--port", "0"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("encryption.key"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(key_file));
  }
  const CommandRun listing = run({"admin", "forget-unreadable-credentials"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'), 2) << listing.out;
  EXPECT_NE(listing.err.find("no encryption key yet"), std::string::npos) << listing.err;
  EXPECT_FALSE(std::filesystem::exists(key_file));

  const CommandRun forgotten = run({"admin", "forget-unreadable-credentials", "--confirm", "2"});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(std::count(forgotten.out.begin(), forgotten.out.end(), '\n'), 2) << forgotten.out;

  testing::Process server(VESK_CONNECTORS_BINARY, {"serve", "--port", "0"}, data_dir);
  ASSERT_FALSE(testing::serving_port(server).empty()) << server.err;
  EXPECT_TRUE(std::filesystem::exists(key_file));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(kStuckGuard), 0) << server.err;
}

}  // namespace
}  // namespace vesk::server
