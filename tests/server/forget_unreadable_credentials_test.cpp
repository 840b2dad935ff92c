#include "fakes/fake_aci.hpp"
#include "fakes/hang_guard.hpp"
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
#include <functional>
#include <optional>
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
constexpr auto kStuckGuard = vesk::testing::kHangGuard;

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// A store whose newest credentials were stored under a key since lost, with
// older ones under the key in force: the start is refused until the operator
// lists and forgets the ones no key opens, and the readable ones stay.
// The token a listing asks to confirm with.
std::string confirmation_in(const std::string& err) {
  const std::string before = "forget-unreadable-credentials --confirm ";
  const auto at = err.find(before);
  if (at == std::string::npos) return {};
  const auto from = at + before.size();
  return err.substr(from, err.find('\n', from) - from);
}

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

  // An identifier's connector: "mail-…" Google Mail, "aci-…" an ACI app, else GitHub.
  static std::string connector_of(const std::string& identifier) {
    if (identifier.starts_with("mail")) return "google_mail";
    if (identifier.starts_with("aci-")) return "arxiv";
    return "github";
  }

  // Stores `identifiers` under `key`, one clock tick apart, after everything
  // stored so far; with `renew`, stores again the credentials of records there.
  void store_under(const std::string& key, const std::vector<std::string>& identifiers, bool renew = false) {
    const auto database = store_->open();
    const host::crypto::EncryptionManager encryption(key);
    const host::store::SqlIntegrationService store(*database, encryption, clock_.clock(), clock_.keep_clock());
    for (const auto& identifier : identifiers) {
      clock_.advance();
      host::store::ThirdPartyIntegrationAuth record;
      record.client_id = kClient;
      record.user_id = kUser;
      record.connector = connector_of(identifier);
      record.user_identifier = identifier;
      record.auth_string = "secret-of-" + identifier;
      if (renew) {
        (void)store.update_integration_auth(record, record.auth_string, {});
      } else {
        (void)store.create_integration(record);
      }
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
      EXPECT_EQ(record.at("connector").as_string(), connector_of(identifier));
      identifiers.insert(identifier);
    }
    return identifiers;
  }

  // Confirms with the token `listing` shows, expects `expected` forgotten, and
  // answers what listing again says (nothing left to list).
  CommandRun forget_listed(const CommandRun& listing, const std::string& key_env,
                           const std::multiset<std::string>& expected) {
    const CommandRun forgotten =
        run({"admin", "forget-unreadable-credentials", "--confirm", confirmation_in(listing.err)}, {key_env});
    EXPECT_EQ(forgotten.status, 0) << forgotten.err;
    EXPECT_EQ(listed(forgotten.out), expected);
    CommandRun after = run({"admin", "forget-unreadable-credentials"}, {key_env});
    EXPECT_TRUE(after.out.empty()) << after.out;
    return after;
  }

  [[nodiscard]] std::int64_t stored_count() const {
    return store_->open()->query("SELECT COUNT(*) FROM third_party_integrations").at(0).integer(0);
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
  const std::string token = confirmation_in(listing.err);
  ASSERT_EQ(token.size(), 16u) << listing.err;
  // Listing again names the same set the same way.
  EXPECT_EQ(confirmation_in(run({"admin", "forget-unreadable-credentials"}, {key_env}).err), token);

  // A token of another set, or a count as an earlier release took, forgets nothing.
  for (const char* wrong_token : {"0000000000000000", "65"}) {
    SCOPED_TRACE(wrong_token);
    const CommandRun wrong = run({"admin", "forget-unreadable-credentials", "--confirm", wrong_token}, {key_env});
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(wrong.out.empty()) << wrong.out;
  }
  EXPECT_EQ(stored_count(), 67);

  const CommandRun after = forget_listed(listing, key_env, lost);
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

// A confirmation names the set listed, not its size: a change between the
// listing and the confirmation that keeps the count forgets nothing.
TEST_P(ForgetUnreadableCredentialsTest, ASetChangedSinceItWasListedIsNotForgotten) {
  const std::string in_force = host::crypto::random_bytes(32);
  const std::string lost = host::crypto::random_bytes(32);
  const std::string key_env = "VESK_ENCRYPTION_KEY=" + host::crypto::base64_encode(in_force);
  store_under(lost, {"hub-1", "hub-2", "mail-3"});

  struct Change {
    const char* name;
    std::function<void()> make;
    std::multiset<std::string> unreadable_after;
  };
  const Change changes[] = {
      // The user linked hub-1 again (a readable record replaces it), and a
      // server still on the lost key stored hub-4: three either way.
      {"one linked again, another stored",
       [&] {
         store_under(in_force, {"hub-1"});
         store_under(lost, {"hub-4"});
       },
       {"hub-2", "mail-3", "hub-4"}},
      // A server still on the lost key renewed mail-3: same records, new credential.
      {"one renewed under the lost key", [&] { store_under(lost, {"mail-3"}, /*renew=*/true); }, {"hub-2", "mail-3", "hub-4"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const CommandRun listing = run({"admin", "forget-unreadable-credentials"}, {key_env});
    const std::string token = confirmation_in(listing.err);
    ASSERT_FALSE(token.empty()) << listing.err;
    change.make();
    const auto count_changed = stored_count();

    const CommandRun refused = run({"admin", "forget-unreadable-credentials", "--confirm", token}, {key_env});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    EXPECT_NE(refused.err.find("nothing was forgotten"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("not the ones listed with " + token), std::string::npos) << refused.err;
    EXPECT_EQ(listed(run({"admin", "forget-unreadable-credentials"}, {key_env}).out), change.unreadable_after);
    EXPECT_EQ(stored_count(), count_changed);
  }

  // Listed again, the set as it is now is forgotten, and only it.
  (void)forget_listed(run({"admin", "forget-unreadable-credentials"}, {key_env}), key_env, {"hub-2", "mail-3", "hub-4"});
  EXPECT_EQ(stored_count(), 1);
}

// A catalogue app's record serves without its credential: it is neither
// listed nor forgotten, and counts in no refusal of the start. Which
// connectors are such apps follows the catalogue's configuration: the command
// adds the apps configured now, so this holds before any server of this
// version started, and each start makes them exactly those configured then,
// so a connector that is no app any more is counted again. When the catalogue
// cannot say which apps are configured, nothing is listed or forgotten. A
// process without the catalogue's key knows nothing of its apps: its start
// leaves the marks the servers with the key made, and so does the command.
TEST_P(ForgetUnreadableCredentialsTest, ARecordOfAnAppServedWithoutItsCredentialIsLeft) {
  const std::string in_force = host::crypto::random_bytes(32);
  const std::string lost = host::crypto::random_bytes(32);
  const std::string key_env = "VESK_ENCRYPTION_KEY=" + host::crypto::base64_encode(in_force);
  constexpr const char* kAciKey = "aci-account-key";
  using Listed = std::optional<std::multiset<std::string>>;
  struct Case {
    const char* name;
    // Marked by an earlier start.
    std::set<std::string> marked;
    // The app configured at the catalogue: "ARXIV" (records "aci-…") or another.
    const char* app;
    bool aci_down;
    std::vector<std::string> lost_records;
    // What the command lists before a start of this version and after one
    // (nothing: it refuses).
    Listed before_start;
    Listed after_start;
    // Whether the processes run with the catalogue's key.
    bool aci_key = true;
  };
  const Case cases[] = {
      // Upgraded, and no server of this version has started yet.
      {"configured, never marked", {}, "ARXIV", false, {"hub-1", "aci-jdoe-QZKD"}, Listed{std::multiset<std::string>{"hub-1"}},
       Listed{std::multiset<std::string>{"hub-1"}}},
      // The command only adds marks: run with other settings than the
      // servers', it never exposes what they serve. The start un-notes it.
      {"marked, configured no more", {"arxiv"}, "WEB_SEARCH", false, {"aci-jdoe-QZKD"}, Listed{std::multiset<std::string>{}},
       Listed{std::multiset<std::string>{"aci-jdoe-QZKD"}}},
      {"the catalogue not answering", {}, "ARXIV", true, {"hub-1", "aci-jdoe-QZKD"}, std::nullopt, std::nullopt},
      {"marked, the catalogue's key unset here", {"arxiv"}, "ARXIV", false, {"hub-1", "aci-jdoe-QZKD"},
       Listed{std::multiset<std::string>{"hub-1"}}, Listed{std::multiset<std::string>{"hub-1"}}, /*aci_key=*/false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const auto database = store_->open();
      database->execute("DELETE FROM third_party_integrations");
      const host::crypto::EncryptionManager encryption(in_force);
      host::store::SqlIntegrationService(*database, encryption).set_credential_unused_connectors(c.marked);
    }
    fakes::FakeAci aci(kAciKey);
    aci.add_app({c.app, std::nullopt, std::nullopt, {"no_auth"}});
    aci.set_down(c.aci_down);
    std::vector<std::string> settings{key_env, "VESK_UPSTREAM_REMAP=" + aci.remap_entry()};
    if (c.aci_key) settings.push_back(std::string("REVEZU_API_KEY=") + kAciKey);
    store_under(lost, c.lost_records);
    const auto list = [&](const Listed& expected) {
      CommandRun listing = run({"admin", "forget-unreadable-credentials"}, settings);
      if (expected) {
        EXPECT_EQ(listing.status, 0) << listing.err;
        EXPECT_EQ(listed(listing.out), *expected);
        return listing;
      }
      EXPECT_EQ(listing.status, 1) << listing.err;
      EXPECT_TRUE(listing.out.empty()) << listing.out;
      EXPECT_NE(listing.err.find("error: the ACI apps could not be listed"), std::string::npos) << listing.err;
      EXPECT_NE(listing.err.find("nothing was listed or forgotten"), std::string::npos) << listing.err;
      EXPECT_EQ(stored_count(), static_cast<std::int64_t>(c.lost_records.size()));
      return listing;
    };

    (void)list(c.before_start);
    // Every credential the start-up check counts is under the lost key.
    EXPECT_EQ(run({"serve", "--port", "0"}, settings).status, 1);
    const CommandRun listing = list(c.after_start);
    if (!c.after_start) continue;
    const bool app_left = c.after_start->size() < c.lost_records.size();
    EXPECT_EQ(listing.err.find("1 stored credentials of ACI apps do not open either") != std::string::npos, app_left)
        << listing.err;
    (void)forget_listed(listing, key_env, *c.after_start);
    {
      const auto database = store_->open();
      const host::crypto::EncryptionManager encryption(in_force);
      const host::store::SqlIntegrationService store(*database, encryption);
      EXPECT_EQ(store.list_integrations(kClient, kUser, "arxiv").unreadable.size(), app_left ? 1u : 0u);
    }
    // What is left opens, or serves without being opened: the start goes on.
    expect_serving(settings);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ForgetUnreadableCredentialsTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresql),
                         [](const auto& info) { return std::string(host::store::testing::backend_name(info.param)); });

// Two GitHub credentials of the embedded store under a key nobody holds.
void store_two_under_a_lost_key(const TestStore& store) {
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

// The program run on the embedded store of `data_dir`, which never prints a credential.
CommandRun run_embedded(const std::filesystem::path& data_dir, const std::vector<std::string>& args) {
  testing::Process process(VESK_CONNECTORS_BINARY, args, data_dir);
  const auto status = process.wait(kStuckGuard);
  EXPECT_EQ(process.out.find("secret-of-"), std::string::npos);
  EXPECT_EQ(process.err.find("secret-of-"), std::string::npos);
  return CommandRun{status.value_or(-1), process.out, process.err};
}

// The embedded default with its key file lost: a refused start leaves no new
// key file behind, the listing makes none, and once the credentials are
// forgotten the server starts with a key of its own.
TEST(LostKeyFileTest, TheEmbeddedServerStartsAgainOnceTheUnreadableCredentialsAreForgotten) {
  TestStore store(Backend::kSqlite);
  const auto data_dir = store.directory();
  const auto key_file = data_dir / "encryption.key";
  store_two_under_a_lost_key(store);
  const auto run = [&](const std::vector<std::string>& args) { return run_embedded(data_dir, args); };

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

  const CommandRun forgotten = run({"admin", "forget-unreadable-credentials", "--confirm", confirmation_in(listing.err)});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(std::count(forgotten.out.begin(), forgotten.out.end(), '\n'), 2) << forgotten.out;

  testing::Process server(VESK_CONNECTORS_BINARY, {"serve", "--port", "0"}, data_dir);
  ASSERT_FALSE(testing::serving_port(server).empty()) << server.err;
  EXPECT_TRUE(std::filesystem::exists(key_file));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(kStuckGuard), 0) << server.err;
}

// Only a key file that is not there at all means there is no key yet; one
// that is there but cannot be read (a link into a volume not mounted, a
// directory) fails the command, which then forgets nothing.
TEST(KeyFileStateTest, OnlyAMissingKeyFileReadsAsNoKey) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& key_file)> make;
    bool no_key;
    const char* names;
  };
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}, true, "no encryption key yet"},
      {"dangling symbolic link",
       [](const std::filesystem::path& key_file) {
         std::filesystem::create_symlink(key_file.parent_path() / "secrets-not-mounted" / "encryption.key", key_file);
       },
       false, "(a symbolic link to "},
      {"directory", [](const std::filesystem::path& key_file) { std::filesystem::create_directory(key_file); }, false,
       "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore store(Backend::kSqlite);
    const auto data_dir = store.directory();
    const auto key_file = data_dir / "encryption.key";
    store_two_under_a_lost_key(store);
    const auto run = [&](const std::vector<std::string>& args) { return run_embedded(data_dir, args); };
    // The token of the set, taken while the key file is missing: no key opens them.
    const std::string token = confirmation_in(run({"admin", "forget-unreadable-credentials"}).err);
    ASSERT_FALSE(token.empty());
    c.make(key_file);

    const CommandRun listing = run({"admin", "forget-unreadable-credentials"});
    const CommandRun confirmed = run({"admin", "forget-unreadable-credentials", "--confirm", token});
    const auto left = store.open()->query("SELECT COUNT(*) FROM third_party_integrations").at(0).integer(0);
    if (c.no_key) {
      EXPECT_EQ(listing.status, 0) << listing.err;
      EXPECT_NE(listing.err.find(c.names), std::string::npos) << listing.err;
      EXPECT_EQ(confirmed.status, 0) << confirmed.err;
      EXPECT_EQ(left, 0);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(key_file)));
      continue;
    }
    for (const CommandRun* refused : {&listing, &confirmed}) {
      EXPECT_EQ(refused->status, 1) << refused->err;
      EXPECT_TRUE(refused->out.empty()) << refused->out;
      EXPECT_NE(refused->err.find("error: cannot read key file " + key_file.string()), std::string::npos)
          << refused->err;
      EXPECT_NE(refused->err.find(c.names), std::string::npos) << refused->err;
      EXPECT_EQ(refused->err.find("no encryption key yet"), std::string::npos) << refused->err;
    }
    EXPECT_EQ(left, 2);
    // The start refuses it alike, and makes no key in its place.
    const CommandRun serve = run({"serve", "--port", "0"});
    EXPECT_EQ(serve.status, 1) << serve.err;
    EXPECT_NE(serve.err.find("cannot read key file"), std::string::npos) << serve.err;
    EXPECT_TRUE(std::filesystem::is_symlink(key_file) || std::filesystem::is_directory(key_file));
  }
}

}  // namespace
}  // namespace vesk::server
