#include "host/crypto/base64.hpp"
#include "fakes/hang_guard.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/crypto/secret_key.hpp"
#include "host/errors.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/executor.hpp"
#include "host/store/schema.hpp"
#include "host/store/sql_integration_service.hpp"
#include "test_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace vesk::host::store {
namespace {

using testing::ManualClock;
using testing::TestStore;

class IntegrationStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgresql && !testing::postgres_url()) {
      GTEST_SKIP() << "VESK_TEST_DATABASE_URL is not set";
    }
    store_ = std::make_unique<TestStore>(GetParam());
    database_ = store_->open();
    service_ = std::make_unique<SqlIntegrationService>(*database_, encryption_, clock_.clock(), clock_.keep_clock());
  }

  ThirdPartyIntegrationAuth make(const std::string& user_identifier, const std::string& connector = "github",
                                 const std::string& user_id = kUser) const {
    ThirdPartyIntegrationAuth r;
    r.client_id = kClient;
    r.user_id = user_id;
    r.connector = connector;
    r.user_identifier = user_identifier;
    r.auth_string = "token-of-" + user_identifier;
    r.auth_scopes = {"repo", "read:org"};
    return r;
  }

  // Creates records in order, one clock tick apart.
  void create_all(std::initializer_list<const char*> identifiers) {
    for (const char* id : identifiers) {
      clock_.advance();
      (void)service_->create_integration(make(id));
    }
  }

  [[nodiscard]] std::vector<std::string> selected_of(const std::string& connector, const std::string& user_id = kUser) {
    std::vector<std::string> out;
    for (const auto& r : service_->get_integrations(kClient, user_id, connector)) {
      if (r.selected) out.push_back(r.user_identifier);
    }
    return out;
  }

  [[nodiscard]] std::string default_of(const std::optional<std::string>& named = std::nullopt) {
    auto r = service_->get_specific_or_default_integration(kClient, kUser, "github", named);
    return r ? r->user_identifier : "<none>";
  }

  static inline const std::string kClient = "6f1c1c0e-0000-4000-8000-000000000001";
  static inline const std::string kUser = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  static inline const std::string kOtherUser = "2c5f39cb-3fb2-42e3-994f-1127e4ddb538";

  crypto::EncryptionManager encryption_{crypto::random_bytes(32)};
  ManualClock clock_;
  std::unique_ptr<TestStore> store_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<SqlIntegrationService> service_;
};

TEST_P(IntegrationStoreTest, CreatedRecordsReadBackExactly) {
  struct Case {
    const char* name;
    std::string user_identifier;
    std::optional<std::string> auth_string;
    std::vector<std::string> scopes;
  };
  const Case kCases[] = {
      {"plain", "octocat", "gho_abc", {"repo"}},
      {"no credential, no scopes", "no-auth-ABCD", std::nullopt, {}},
      {"empty credential", "empty", "", {"a b c"}},
      {"quotes stay data", "x' OR '1'='1", "{'access_token': 'it''s'}", {"\"quoted\""}},
      {"unicode", "caf\xc3\xa9@example.org", "\xf0\x9f\x94\x91", {"\xc3\xa9"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_.advance();
    auto record = make(c.user_identifier);
    record.auth_string = c.auth_string;
    record.auth_scopes = c.scopes;
    const auto created = service_->create_integration(record);
    EXPECT_EQ(created.id.size(), 36u);
    EXPECT_FALSE(created.selected);
    EXPECT_EQ(created.created_at, clock_.now());
    EXPECT_EQ(created.updated_at, created.created_at);

    const auto read = service_->get_integration(kClient, kUser, "github", c.user_identifier);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, created);
    EXPECT_EQ(read->auth_string, c.auth_string);
    EXPECT_EQ(read->auth_scopes, c.scopes);
  }
  EXPECT_FALSE(service_->get_integration(kClient, kUser, "github", "x"));
  EXPECT_FALSE(service_->get_integration(kClient, kUser, "gmail", "octocat"));
}

// A deleted user's token is trusted for a few seconds more; what it stores
// in that time would outlive the user, so the store itself refuses it.
TEST_P(IntegrationStoreTest, NothingIsStoredForAUserThatNoLongerExists) {
  service_->require_existing_users();
  database_->execute("INSERT INTO users (id, client_id, identifier, created_at) VALUES (:id, :c, 'ada', 0)",
                     {kUser, kClient});
  (void)service_->create_integration(make("octocat"));
  database_->execute("DELETE FROM third_party_integrations WHERE user_id = :u", {kUser});
  database_->execute("DELETE FROM users WHERE id = :u", {kUser});
  try {
    (void)service_->create_integration(make("octocat"));
    ADD_FAILURE() << "stored for a deleted user";
  } catch (const NotFoundException& e) {
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_STREQ(e.what(), "User not found");
  }
  EXPECT_TRUE(service_->get_integrations(kClient, kUser, "github").empty());
}

TEST_P(IntegrationStoreTest, DuplicateAccountIsRefusedWith409) {
  (void)service_->create_integration(make("octocat"));
  try {
    (void)service_->create_integration(make("octocat"));
    FAIL() << "duplicate accepted";
  } catch (const UserAlreadyExistsException& e) {
    EXPECT_EQ(e.status_code(), 409);
  }
  // Any difference in the key is a different integration.
  (void)service_->create_integration(make("octocat", "gmail"));
  (void)service_->create_integration(make("octocat", "github", kOtherUser));
  auto other_client = make("octocat");
  other_client.client_id = "6f1c1c0e-0000-4000-8000-000000000002";
  (void)service_->create_integration(other_client);
  EXPECT_EQ(service_->get_integrations_by_connector("github").size(), 3u);
}

TEST_P(IntegrationStoreTest, DefaultIsNamedThenSelectedThenMostRecentlyUpdated) {
  EXPECT_EQ(default_of(), "<none>");
  EXPECT_FALSE(service_->has_integration(kClient, kUser, "github"));

  create_all({"first", "second"});
  EXPECT_TRUE(service_->has_integration(kClient, kUser, "github"));
  EXPECT_EQ(default_of(), "second");  // most recent
  EXPECT_EQ(default_of(std::string()), "second");  // an empty name names nothing

  clock_.advance();
  const auto first = *service_->get_integration(kClient, kUser, "github", "first");
  (void)service_->update_integration_auth(first, "refreshed", {"repo"});
  EXPECT_EQ(default_of(), "first");  // updated last

  service_->set_selected_integration(kClient, kUser, "github", "second");
  EXPECT_EQ(default_of(), "second");  // selection beats recency
  EXPECT_EQ(default_of("first"), "first");
  EXPECT_EQ(default_of("missing"), "<none>");  // a named account is never swapped for another

  service_->delete_integration(kClient, kUser, "github", "second");
  EXPECT_EQ(default_of(), "first");
  // Another user's or connector's records never serve as this one's default.
  EXPECT_FALSE(service_->get_specific_or_default_integration(kClient, kOtherUser, "github", std::nullopt));
  EXPECT_FALSE(service_->get_specific_or_default_integration(kClient, kUser, "gmail", std::nullopt));
  EXPECT_FALSE(service_->has_integration(kClient, kOtherUser, "github"));
  EXPECT_FALSE(service_->has_integration(kClient, kUser, "gmail"));

  // A yes just given (and kept) goes with the last record's deletion.
  EXPECT_TRUE(service_->has_integration(kClient, kUser, "github"));
  service_->delete_integration(kClient, kUser, "github", "first");
  EXPECT_FALSE(service_->has_integration(kClient, kUser, "github"));
}

TEST_P(IntegrationStoreTest, ExactlyOneSelectedPerClientUserAndConnector) {
  create_all({"a", "b", "c"});
  (void)service_->create_integration(make("a", "gmail"));
  (void)service_->create_integration(make("a", "github", kOtherUser));
  service_->set_selected_integration(kClient, kUser, "gmail", "a");
  service_->set_selected_integration(kClient, kOtherUser, "github", "a");

  for (const char* pick : {"a", "c", "b", "b"}) {
    SCOPED_TRACE(pick);
    service_->set_selected_integration(kClient, kUser, "github", pick);
    EXPECT_EQ(selected_of("github"), std::vector<std::string>{pick});
  }
  EXPECT_THROW(service_->set_selected_integration(kClient, kUser, "github", "missing"), NotFoundException);
  EXPECT_EQ(selected_of("github"), std::vector<std::string>{"b"});  // a failed selection changes nothing
  EXPECT_EQ(selected_of("gmail"), std::vector<std::string>{"a"});
  EXPECT_EQ(selected_of("github", kOtherUser), std::vector<std::string>{"a"});
}

TEST_P(IntegrationStoreTest, ConcurrentSelectionsLeaveExactlyOneSelected) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  for (const auto& n : names) (void)service_->create_integration(make(n));
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kRounds; ++i) {
        service_->set_selected_integration(kClient, kUser, "github", names[std::size_t(t + i) % names.size()]);
      }
    }));
  }
  for (auto& w : workers) w.get();
  EXPECT_EQ(selected_of("github").size(), 1u);
  const auto rows = database_->query("SELECT id FROM third_party_integrations WHERE selected = 1");
  EXPECT_EQ(rows.size(), 1u);
}

TEST_P(IntegrationStoreTest, DeleteAndUpdate) {
  create_all({"a", "b", "c"});
  EXPECT_THROW(service_->delete_integration(kClient, kUser, "github", "missing"), NotFoundException);
  service_->delete_integration(kClient, kUser, "github", "a");
  EXPECT_FALSE(service_->get_integration(kClient, kUser, "github", "a"));
  EXPECT_THROW(service_->delete_integration(kClient, kUser, "github", "a"), NotFoundException);

  // Update by id answers the stored record with its new credential and time.
  auto b = *service_->get_integration(kClient, kUser, "github", "b");
  clock_.advance();
  const auto updated = service_->update_integration_auth(b, "new-token", {"x", "y"});
  EXPECT_EQ(updated.id, b.id);
  EXPECT_EQ(updated.auth_string, "new-token");
  EXPECT_EQ(updated.auth_scopes, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(updated.created_at, b.created_at);
  EXPECT_EQ(updated.updated_at, clock_.now());
  EXPECT_EQ(*service_->get_integration(kClient, kUser, "github", "b"), updated);

  // A record without id is found by its key; a credential can be cleared.
  auto by_key = make("c");
  const auto cleared = service_->update_integration_auth(by_key, std::nullopt, {});
  EXPECT_FALSE(cleared.auth_string);
  EXPECT_TRUE(cleared.auth_scopes.empty());

  by_key.user_identifier = "a";  // deleted above
  EXPECT_THROW((void)service_->update_integration_auth(by_key, "t", {}), NotFoundException);
  b.id = crypto::random_uuid();
  EXPECT_THROW((void)service_->update_integration_auth(b, "t", {}), NotFoundException);

  // Bulk delete skips unknown ids.
  (void)service_->create_integration(make("z", "github", kOtherUser));
  std::vector<std::string> ids;
  for (const auto& r : service_->get_integrations_by_connector("github")) ids.push_back(r.id);
  ASSERT_EQ(ids.size(), 3u);
  ids.push_back(crypto::random_uuid());
  service_->delete_integrations(ids);
  service_->delete_integrations({});
  EXPECT_TRUE(service_->get_integrations_by_connector("github").empty());
}

// A delete that holds a credential takes the record only while it still holds
// that one: a removal that revoked a pair must not take along one a renewal
// (of this server or another sharing the store) stored since, which it never
// revoked. The comparison is made on the record as stored, not as kept.
TEST_P(IntegrationStoreTest, ADeleteHoldingACredentialTakesTheRecordOnlyWhileItHoldsIt) {
  const auto other_database = store_->open();
  const SqlIntegrationService other(*other_database, encryption_, clock_.clock());
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    // What happens between this server's read and its delete.
    std::function<void(const std::string& identifier)> meanwhile;
    // The credential the delete finds instead (nothing: the record is deleted).
    std::optional<std::string> found;
  };
  const auto renewed_by = [](const SqlIntegrationService& store, std::optional<std::string> credential) {
    return [&store, credential](const std::string& identifier) {
      const auto record = *store.get_fresh_integration(kClient, kUser, "github", identifier);
      (void)store.update_integration_auth(record, credential, record.auth_scopes);
    };
  };
  const Case cases[] = {
      {"unchanged", "pair-1", [](const std::string&) {}, std::nullopt},
      {"renewed here", "pair-1", renewed_by(*service_, "pair-2"), "pair-2"},
      {"renewed by another server", "pair-1", renewed_by(other, "pair-2"), "pair-2"},
      {"without a credential, unchanged", std::nullopt, [](const std::string&) {}, std::nullopt},
      {"given one since", std::nullopt, renewed_by(other, "pair-2"), "pair-2"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = make("holding-" + std::to_string(++round));
    record.auth_string = c.stored;
    (void)service_->create_integration(record);
    const auto read = *service_->get_integration(kClient, kUser, "github", record.user_identifier);
    c.meanwhile(record.user_identifier);

    const auto found = service_->delete_integration_holding(read, read.auth_string);
    EXPECT_EQ(found ? found->auth_string : std::nullopt, c.found);
    const auto left = other.get_fresh_integration(kClient, kUser, "github", record.user_identifier);
    EXPECT_EQ(left.has_value(), c.found.has_value());
    if (found && left) {
      EXPECT_EQ(*found, *left);
    }
    if (!found) {
      EXPECT_FALSE(service_->get_integration(kClient, kUser, "github", record.user_identifier));
      EXPECT_THROW((void)service_->delete_integration_holding(read, read.auth_string), NotFoundException);
    }
  }
}

// A record removed and linked again while a delete of the record read was
// under way (a removal waiting on the service, a renewal refused) is another
// link, whose credential that delete never acted on: it stays.
TEST_P(IntegrationStoreTest, ADeleteOfTheRecordReadLeavesTheAccountLinkedAgainSince) {
  struct Case {
    const char* name;
    std::function<void(const ThirdPartyIntegrationAuth& read)> remove;
  };
  const Case cases[] = {
      {"holding its credential",
       [&](const ThirdPartyIntegrationAuth& read) {
         (void)service_->delete_integration_holding(read, read.auth_string);
       }},
      {"whatever it holds", [&](const ThirdPartyIntegrationAuth& read) { service_->delete_read_integration(read); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = make("linked-again-" + std::to_string(++round));
    record.auth_string = "pair-1";
    (void)service_->create_integration(record);
    const auto read = *service_->get_integration(kClient, kUser, "github", record.user_identifier);
    service_->delete_integration(kClient, kUser, "github", record.user_identifier);
    record.auth_string = "pair-9";
    (void)service_->create_integration(record);

    EXPECT_THROW(c.remove(read), NotFoundException);
    const auto left = service_->get_fresh_integration(kClient, kUser, "github", record.user_identifier);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->auth_string, "pair-9");
  }
}

// A delete of the record read takes it whatever credential a renewal (of this
// server or another) stored since; a record read without its id is found by
// its key fields.
TEST_P(IntegrationStoreTest, ADeleteOfTheRecordReadTakesItWhateverItHoldsNow) {
  const auto other_database = store_->open();
  const SqlIntegrationService other(*other_database, encryption_, clock_.clock());
  for (const bool without_id : {false, true}) {
    SCOPED_TRACE(without_id ? "read without its id" : "read with its id");
    auto record = make(without_id ? "read-by-key" : "read-by-id");
    record.auth_string = "pair-1";
    (void)service_->create_integration(record);
    auto read = *service_->get_integration(kClient, kUser, "github", record.user_identifier);
    (void)other.update_integration_auth(read, "pair-2", read.auth_scopes);
    if (without_id) read.id.clear();

    service_->delete_read_integration(read);
    EXPECT_FALSE(other.get_fresh_integration(kClient, kUser, "github", record.user_identifier));
    EXPECT_THROW(service_->delete_read_integration(read), NotFoundException);
  }
}

// A credential replaced holding the one read is written only while the record
// still holds that one: never over a pair a renewal (of this server or another)
// stored since, nor on the account linked again since under the same name.
TEST_P(IntegrationStoreTest, ACredentialReplacedHoldingTheOneReadIsWrittenOnlyWhileItIsHeld) {
  const auto other_database = store_->open();
  const SqlIntegrationService other(*other_database, encryption_, clock_.clock());
  struct Case {
    const char* name;
    // What happens between this server's read and its write.
    std::function<void(const ThirdPartyIntegrationAuth& read)> meanwhile;
    // What the write answers: nothing (written), the record as found, or NotFoundException.
    bool written;
    bool gone;
    // The credential stored afterwards.
    const char* left;
  };
  const Case cases[] = {
      {"unchanged", [](const ThirdPartyIntegrationAuth&) {}, true, false, "pair-1 due"},
      {"renewed by another server",
       [&](const ThirdPartyIntegrationAuth& read) { (void)other.update_integration_auth(read, "pair-2", read.auth_scopes); },
       false, false, "pair-2"},
      {"removed and linked again",
       [&](const ThirdPartyIntegrationAuth& read) {
         other.delete_integration(kClient, kUser, "github", read.user_identifier);
         auto again = read;
         again.auth_string = "pair-9";
         (void)other.create_integration(again);
       },
       false, true, "pair-9"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = make("replacing-" + std::to_string(++round));
    record.auth_string = "pair-1";
    (void)service_->create_integration(record);
    const auto read = *service_->get_integration(kClient, kUser, "github", record.user_identifier);
    c.meanwhile(read);

    if (c.gone) {
      EXPECT_THROW((void)service_->replace_credential_holding(read, read.auth_string, "pair-1 due"), NotFoundException);
    } else {
      const auto found = service_->replace_credential_holding(read, read.auth_string, "pair-1 due");
      EXPECT_EQ(!found, c.written);
      if (found) {
        EXPECT_EQ(found->auth_string, c.left);
      }
    }
    const auto left = service_->get_integration(kClient, kUser, "github", record.user_identifier);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->auth_string, c.left);
    EXPECT_EQ(left->auth_scopes, record.auth_scopes);
  }
}

// Lookups are kept in memory for the next call (SQLite store): every write of the
// process, through this service or not, is seen by the very next lookup.
TEST_P(IntegrationStoreTest, AKeptLookupNeverOutlivesAWrite) {
  struct WriteCase {
    const char* name;
    std::function<void()> write;
    const char* default_after;
    std::optional<std::string> named_credential_after;  // of "a"
  };
  create_all({"a", "b"});
  const WriteCase cases[] = {
      {"credential changed",
       [&] {
         clock_.advance();
         (void)service_->update_integration_auth(make("a"), "changed", {"repo"});
       },
       "a", "changed"},
      {"another selected", [&] { service_->set_selected_integration(kClient, kUser, "github", "b"); }, "b",
       "changed"},
      {"selected one deleted", [&] { service_->delete_integration(kClient, kUser, "github", "b"); }, "a", "changed"},
      {"a newer one stored", [&] { create_all({"c"}); }, "c", "changed"},
      {"the user's records removed by another part of the process",
       [&] { (void)database_->execute("DELETE FROM third_party_integrations WHERE user_id = :u", {kUser}); },
       "<none>", std::nullopt},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Looked up twice, so the second answer may come from memory.
    (void)default_of();
    (void)default_of("a");
    (void)default_of();
    (void)service_->get_integration(kClient, kUser, "github", "a");
    (void)service_->get_shared_integration(kClient, kUser, "github", "a");
    c.write();
    EXPECT_EQ(default_of(), c.default_after);
    const auto named = service_->get_specific_or_default_integration(kClient, kUser, "github", std::string("a"));
    EXPECT_EQ(named ? named->auth_string : std::nullopt, c.named_credential_after);
    const auto exact = service_->get_integration(kClient, kUser, "github", "a");
    EXPECT_EQ(exact ? exact->auth_string : std::nullopt, c.named_credential_after);
    const auto shared = service_->get_shared_integration(kClient, kUser, "github", "a");
    EXPECT_EQ(shared ? shared->auth_string : std::nullopt, c.named_credential_after);
  }
}

// A kept record is handed out shared, so a hit copies no credential however large; the
// default kept for an owner is never taken for the record whose name is empty.
TEST_P(IntegrationStoreTest, AKeptRecordIsSharedAndKeptUnderItsOwnKey) {
  create_all({"a"});
  EXPECT_EQ(default_of(), "a");
  EXPECT_FALSE(service_->get_integration(kClient, kUser, "github", ""));
  EXPECT_FALSE(service_->get_shared_integration(kClient, kUser, "github", ""));
  if (GetParam() != Backend::kSqlite) return;  // records are kept only for a SQLite store
  const auto first = service_->get_shared_integration(kClient, kUser, "github", "a");
  ASSERT_TRUE(first);
  EXPECT_EQ(service_->get_shared_integration(kClient, kUser, "github", "a"), first);
  (void)service_->update_integration_auth(*first, "changed", {});
  const auto after = service_->get_shared_integration(kClient, kUser, "github", "a");
  ASSERT_TRUE(after);
  EXPECT_NE(after, first);
  EXPECT_EQ(after->auth_string, "changed");
  EXPECT_EQ(first->auth_string, "token-of-a");  // what a caller holds never changes under it
}

// Another server sharing the store file writes without this process knowing: its write
// is seen once a kept answer's time (5 s) is up, and at once by a fresh read.
TEST_P(IntegrationStoreTest, AnotherProcessWriteIsSeenWithinTheKeepingTime) {
  const auto other_database = store_->open();
  const SqlIntegrationService other(*other_database, encryption_, clock_.clock());
  struct Case {
    const char* name;
    std::function<void()> write;
    std::optional<std::string> credential_after;  // of "a"
    bool has_after;
  };
  const Case cases[] = {
      {"credential changed", [&] { (void)other.update_integration_auth(make("a"), "changed", {}); }, "changed", true},
      {"removed", [&] { other.delete_integration(kClient, kUser, "github", "a"); }, std::nullopt, false},
  };
  create_all({"a"});
  std::optional<std::string> before = "token-of-a";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = [&] {
      const auto exact = service_->get_integration(kClient, kUser, "github", "a");
      const auto shared = service_->get_shared_integration(kClient, kUser, "github", "a");
      const auto named = service_->get_specific_or_default_integration(kClient, kUser, "github", std::string("a"));
      const auto fallback = service_->get_specific_or_default_integration(kClient, kUser, "github", std::nullopt);
      return std::vector<std::optional<std::string>>{
          exact ? exact->auth_string : std::nullopt, shared ? shared->auth_string : std::nullopt,
          named ? named->auth_string : std::nullopt, fallback ? fallback->auth_string : std::nullopt};
    };
    const auto all = [](const std::optional<std::string>& credential) {
      return std::vector<std::optional<std::string>>(4, credential);
    };
    ASSERT_EQ(seen(), all(before));
    EXPECT_TRUE(service_->has_integration(kClient, kUser, "github"));
    c.write();
    const auto fresh = service_->get_fresh_integration(kClient, kUser, "github", "a");
    EXPECT_EQ(fresh ? fresh->auth_string : std::nullopt, c.credential_after);
    if (GetParam() == Backend::kSqlite) {
      // Kept: this process cannot know of the write yet.
      clock_.advance(std::chrono::seconds(4));
      EXPECT_EQ(seen(), all(before));
      EXPECT_TRUE(service_->has_integration(kClient, kUser, "github"));
      clock_.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(seen(), all(c.credential_after));
    EXPECT_EQ(service_->has_integration(kClient, kUser, "github"), c.has_after);
    before = c.credential_after;
  }
}

// What holds only for the embedded store, run on it alone.
class SqliteIntegrationStoreTest : public IntegrationStoreTest {};

// What is kept stays within its bounds whatever callers keep: past the bytes or the
// entries, the kept answers go all at once, and one answer larger than the bound alone
// is not kept at all.
// The bounds do not depend on the store.
TEST_P(SqliteIntegrationStoreTest, KeptAnswersStayWithinTheirBounds) {
  const RecentReads<std::string> kept(*database_, std::chrono::seconds(5), 3, 10, clock_.keep_clock());
  struct Step {
    const char* key;
    std::size_t bytes;
    std::vector<const char*> kept_after;
  };
  const Step steps[] = {
      {"a", 6, {"a"}},
      {"a", 4, {"a"}},             // kept again: counted once, at its new weight
      {"b", 6, {"a", "b"}},        // 4 + 6 fit
      {"c", 1, {"c"}},             // past the bytes: all go, then it is kept
      {"huge", 11, {"c"}},         // larger than the bound alone: not kept, nothing goes
      {"d", 0, {"c", "d"}},
      {"e", 0, {"c", "d", "e"}},
      {"f", 0, {"f"}},             // past the entries
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " weighing " + std::to_string(step.bytes));
    kept.keep(step.key, std::string("value of ") + step.key, kept.writes_before_read(), step.bytes);
    std::vector<const char*> found;
    for (const char* key : {"a", "b", "c", "huge", "d", "e", "f"}) {
      if (const auto value = kept.find(key)) {
        EXPECT_EQ(*value, std::string("value of ") + key);
        found.push_back(key);
      }
    }
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()),
              std::vector<std::string>(step.kept_after.begin(), step.kept_after.end()));
  }
}

// A lookup kept in memory is answered on the fiber, not queued for the store
// lane (lookups are kept only for a SQLite store).
TEST_P(SqliteIntegrationStoreTest, AKeptLookupDoesNotWaitForTheStoreLane) {
  using host::runtime::Lane;
  create_all({"a"});
  host::runtime::Executor executor(1);
  ASSERT_EQ(executor.submit([&] { return default_of(); }).get(), "a");
  const std::size_t saved = host::runtime::blocking_lane(Lane::store).threads_limit();
  host::runtime::set_lane_threads(Lane::store, 1);
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool open = false;
  auto holder = executor.submit([&] {
    host::runtime::run_blocking(Lane::store, [&] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    });
    return 0;
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return held; }));
  }
  auto found = executor.submit([&] { return default_of(); });
  const bool answered = found.wait_for(vesk::testing::kHangGuard) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(found.get(), "a");
  EXPECT_EQ(holder.get(), 0);
  host::runtime::set_lane_threads(Lane::store, saved);
}

TEST_P(IntegrationStoreTest, ListsAreScopedAndOldestFirst) {
  create_all({"b", "a", "c"});
  (void)service_->create_integration(make("d", "gmail"));
  clock_.advance();
  (void)service_->create_integration(make("e", "github", kOtherUser));

  std::vector<std::string> mine;
  for (const auto& r : service_->get_integrations(kClient, kUser, "github")) mine.push_back(r.user_identifier);
  EXPECT_EQ(mine, (std::vector<std::string>{"b", "a", "c"}));

  std::vector<std::string> all;
  for (const auto& r : service_->get_integrations_by_connector("github")) all.push_back(r.user_identifier);
  EXPECT_EQ(all, (std::vector<std::string>{"b", "a", "c", "e"}));
  EXPECT_TRUE(service_->get_integrations_by_connector("none").empty());
}

TEST_P(IntegrationStoreTest, CredentialsAreUnreadableAtRestAndTamperingIsRefused) {
  (void)service_->create_integration(make("octocat"));
  const auto raw = database_->query("SELECT auth_string FROM third_party_integrations");
  ASSERT_EQ(raw.size(), 1u);
  const std::string sealed = raw[0].text(0);
  EXPECT_EQ(sealed.rfind("v1:", 0), 0u);
  EXPECT_EQ(sealed.find("token-of-octocat"), std::string::npos);

  // Another server key cannot read it.
  const crypto::EncryptionManager other_key(crypto::random_bytes(32));
  const SqlIntegrationService foreign(*database_, other_key);
  EXPECT_THROW((void)foreign.get_integration(kClient, kUser, "github", "octocat"), CredentialUnreadable);

  // An edited value is refused rather than handed out.
  std::string edited = sealed;
  edited[10] = edited[10] == 'A' ? 'B' : 'A';
  database_->execute("UPDATE third_party_integrations SET auth_string = :a", {edited});
  EXPECT_THROW((void)service_->get_integration(kClient, kUser, "github", "octocat"), CredentialUnreadable);
}

TEST_P(IntegrationStoreTest, ConcurrentOpeningMigratesOnceAndKeepsData) {
  (void)service_->create_integration(make("kept"));
  database_.reset();
  std::vector<std::future<std::unique_ptr<Database>>> openers;
  for (int i = 0; i < 6; ++i) openers.push_back(std::async(std::launch::async, [&] { return store_->open(); }));
  std::vector<std::unique_ptr<Database>> opened;
  for (auto& o : openers) opened.push_back(o.get());

  const auto versions = opened[0]->query("SELECT version FROM schema_version");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].integer(0), latest_schema_version());
  const SqlIntegrationService reopened(*opened[3], encryption_);
  EXPECT_TRUE(reopened.get_integration(kClient, kUser, "github", "kept"));
}

TEST_P(IntegrationStoreTest, FailedTransactionLeavesNothingBehind) {
  EXPECT_THROW(database_->transaction([&](Connection& c) {
    c.execute("INSERT INTO schema_version (version) VALUES (:v)", {99});
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  EXPECT_EQ(database_->query("SELECT version FROM schema_version").size(), 1u);
  EXPECT_THROW((void)database_->query("SELECT nothing FROM nowhere"), DatabaseError);
  // The pool recovers from failed statements.
  EXPECT_EQ(database_->transaction([&](Connection& c) { return c.query("SELECT version FROM schema_version").size(); }),
            1u);
}

// Statements asked for by fibers run on the store's lane, never on a
// carrier; their results and errors still reach the fiber.
TEST_P(IntegrationStoreTest, StatementsFromFibersRunOffTheCarriers) {
  host::runtime::Executor executor(1);
  auto ran = executor.submit([&] {
    const bool body_on_carrier = database_->transaction([&](Connection& c) {
      (void)c.query("SELECT version FROM schema_version");
      return executor.in_carrier_thread() || host::runtime::on_fiber();
    });
    const std::size_t rows = database_->query("SELECT version FROM schema_version").size();
    bool failed = false;
    try {
      (void)database_->query("SELECT nothing FROM nowhere");
    } catch (const DatabaseError&) {
      failed = true;
    }
    return !body_on_carrier && rows == 1u && failed && host::runtime::on_fiber();
  });
  EXPECT_TRUE(ran.get());
}

// Every other lane full of work that does not end (long SQL statements,
// sandbox runs, conversions): a fiber's store statements still run, since
// they never wait for those lanes' threads.
TEST_P(IntegrationStoreTest, StatementsRunWhileTheOtherLanesAreFull) {
  using host::runtime::Lane;
  constexpr std::size_t kBound = 2;
  const Lane full_lanes[] = {Lane::sql, Lane::sandbox, Lane::conversion, Lane::general};
  std::vector<std::size_t> saved;
  for (const Lane lane : full_lanes) {
    saved.push_back(host::runtime::blocking_lane(lane).threads_limit());
    host::runtime::set_lane_threads(lane, kBound);
  }
  host::runtime::Executor executor(1);
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool open = false;
  std::vector<host::runtime::Future<int>> holders;
  for (const Lane lane : full_lanes) {
    for (std::size_t i = 0; i < kBound; ++i) {
      holders.push_back(executor.submit([&, lane] {
        host::runtime::run_blocking(lane, [&] {
          std::unique_lock lock(mutex);
          ++held;
          changed.notify_all();
          changed.wait(lock, [&] { return open; });
        });
        return 0;
      }));
    }
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, vesk::testing::kHangGuard,
                                 [&] { return held == static_cast<int>(std::size(full_lanes) * kBound); }));
  }
  auto rows = executor.submit([&] { return database_->query("SELECT version FROM schema_version").size(); });
  // Answered while every holder still waits: the gate opens only afterwards.
  const bool answered = rows.wait_for(vesk::testing::kHangGuard) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(rows.get(), 1u);
  for (auto& holder : holders) EXPECT_EQ(holder.get(), 0);
  for (std::size_t i = 0; i < std::size(full_lanes); ++i) host::runtime::set_lane_threads(full_lanes[i], saved[i]);
}

// A store written under another key (the operator restored the wrong one):
// the start is refused naming the setting, never a key, while the key opens
// none of what is stored; a record it cannot open is named as such, can be
// deleted, and a new link of the same account replaces it.
TEST_P(IntegrationStoreTest, AStoreWrittenUnderAnotherKeyIsToldPlainly) {
  service_->check_encryption_key();  // nothing stored: nothing to open
  create_all({"octocat", "hubot"});
  service_->check_encryption_key();
  const std::string other_secret = crypto::random_bytes(32);
  const crypto::EncryptionManager other_key(other_secret);
  const SqlIntegrationService restored(*database_, other_key, clock_.clock(), clock_.keep_clock());
  try {
    restored.check_encryption_key();
    ADD_FAILURE() << "a key that opens nothing stored was accepted";
  } catch (const crypto::KeyConfigError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("VESK_ENCRYPTION_KEY"), std::string::npos) << message;
    EXPECT_EQ(message.find(crypto::base64_encode(other_secret)), std::string::npos);
  }

  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const Case reads[] = {
      {"by name", [&] { (void)restored.get_integration(kClient, kUser, "github", "octocat"); }},
      {"fresh", [&] { (void)restored.get_fresh_integration(kClient, kUser, "github", "octocat"); }},
      {"default", [&] { (void)restored.get_specific_or_default_integration(kClient, kUser, "github", std::nullopt); }},
      {"listed", [&] { (void)restored.get_integrations(kClient, kUser, "github"); }},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const CredentialUnreadable& error) {
      EXPECT_NE(error.message().find("VESK_ENCRYPTION_KEY"), std::string::npos) << error.message();
      EXPECT_NE(error.message().find("link the account again"), std::string::npos) << error.message();
    }
  }

  // Removed, and linked again: the new link replaces the unreadable record.
  restored.delete_integration(kClient, kUser, "github", "octocat");
  EXPECT_THROW(restored.delete_integration(kClient, kUser, "github", "octocat"), NotFoundException);
  ThirdPartyIntegrationAuth relinked = make("hubot");
  relinked.auth_string = "new-token-of-hubot";
  (void)restored.create_integration(relinked);
  EXPECT_EQ(restored.get_integration(kClient, kUser, "github", "hubot")->auth_string, "new-token-of-hubot");
  EXPECT_EQ(restored.get_integrations(kClient, kUser, "github").size(), 1u);
  // A readable record of the account is still a duplicate.
  EXPECT_THROW((void)restored.create_integration(relinked), UserAlreadyExistsException);
  restored.check_encryption_key();

  // Some stored under each key: the start goes on, the old key's records still named as unreadable.
  (void)restored.create_integration(make("octocat"));
  clock_.advance();
  (void)service_->create_integration(make("monalisa"));
  restored.check_encryption_key();
  EXPECT_THROW((void)restored.get_integration(kClient, kUser, "github", "monalisa"), CredentialUnreadable);

  // Listed, the records it cannot open are named apart, whole but for the
  // credential, and hide none of their neighbours.
  for (const auto& listing : {restored.list_integrations(kClient, kUser, "github"),
                              restored.list_integrations_by_connector("github")}) {
    std::vector<std::string> readable;
    for (const auto& r : listing.readable) readable.push_back(r.user_identifier);
    std::sort(readable.begin(), readable.end());
    EXPECT_EQ(readable, (std::vector<std::string>{"hubot", "octocat"}));
    ASSERT_EQ(listing.unreadable.size(), 1u);
    const ThirdPartyIntegrationAuth& unreadable = listing.unreadable.front();
    EXPECT_EQ(unreadable.user_identifier, "monalisa");
    EXPECT_EQ(unreadable.client_id, kClient);
    EXPECT_FALSE(unreadable.id.empty());
    EXPECT_FALSE(unreadable.auth_string);
  }
  try {
    (void)restored.get_specific_or_default_integration(kClient, kUser, "github", "monalisa");
    ADD_FAILURE() << "read";
  } catch (const CredentialUnreadable& error) {
    EXPECT_EQ(error.record().user_identifier, "monalisa");
    EXPECT_EQ(error.record().connector, "github");
    EXPECT_FALSE(error.record().auth_string);
  }
}

// The way out of a lost key: the whole store is searched (past one page) for
// the records the key does not open, and only those are forgotten: the
// readable ones, one without a credential and a link made again since the
// search all stay, and the start-up check passes again.
TEST_P(IntegrationStoreTest, OnlyTheCredentialsTheKeyDoesNotOpenAreFoundAndForgotten) {
  create_all({"octocat", "hubot"});
  ThirdPartyIntegrationAuth bare = make("no-credential");
  bare.auth_string.reset();
  (void)service_->create_integration(bare);
  const crypto::EncryptionManager lost_key(crypto::random_bytes(32));
  const SqlIntegrationService lost(*database_, lost_key, clock_.clock(), clock_.keep_clock());
  std::set<std::string> lost_names;
  for (int i = 0; i < 520; ++i) {
    clock_.advance();
    const std::string name = "lost-" + std::to_string(i);
    (void)lost.create_integration(make(name, i % 2 ? "github" : "google_mail", i % 3 ? kUser : kOtherUser));
    lost_names.insert(name);
  }
  EXPECT_THROW(service_->check_encryption_key(), crypto::KeyConfigError);

  const auto scan = service_->find_unreadable_credentials();
  EXPECT_EQ(scan.stored, 523u);
  std::set<std::string> found_names;
  for (const auto& found : scan.unreadable) {
    const int i = std::stoi(found.user_identifier.substr(5));
    EXPECT_EQ(found.connector, i % 2 ? "github" : "google_mail");
    EXPECT_EQ(found.user_id, i % 3 ? kUser : kOtherUser);
    EXPECT_EQ(found.client_id, kClient);
    EXPECT_TRUE(found_names.insert(found.user_identifier).second) << found.user_identifier << " found twice";
  }
  EXPECT_EQ(found_names, lost_names);

  ThirdPartyIntegrationAuth relinked = make("lost-1", "github");
  relinked.auth_string = "token-linked-again";
  (void)service_->create_integration(relinked);
  EXPECT_EQ(service_->forget_credentials(scan.unreadable).size(), 519u);
  EXPECT_TRUE(service_->forget_credentials(scan.unreadable).empty());

  EXPECT_EQ(service_->get_integration(kClient, kUser, "github", "lost-1")->auth_string, "token-linked-again");
  EXPECT_EQ(service_->get_integration(kClient, kUser, "github", "octocat")->auth_string, "token-of-octocat");
  EXPECT_EQ(service_->get_integration(kClient, kUser, "github", "hubot")->auth_string, "token-of-hubot");
  EXPECT_FALSE(service_->get_integration(kClient, kUser, "github", "no-credential")->auth_string);
  const auto after = service_->find_unreadable_credentials();
  EXPECT_TRUE(after.unreadable.empty());
  EXPECT_EQ(after.stored, 4u);
  service_->check_encryption_key();
}

INSTANTIATE_TEST_SUITE_P(Backends, IntegrationStoreTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql),
                         [](const auto& info) { return std::string(testing::backend_name(info.param)); });
INSTANTIATE_TEST_SUITE_P(Backends, SqliteIntegrationStoreTest, ::testing::Values(Backend::kSqlite),
                         [](const auto& info) { return std::string(testing::backend_name(info.param)); });

TEST(DatabaseSettingsTest, EmbeddedStoreLivesInTheDataDirectory) {
  const auto dir = std::filesystem::temp_directory_path() / ("vesk store " + crypto::random_token(6));
  {
    const auto db = Database::from_settings(ConfigService({{"VESK_DATA_DIR", dir.string()}}, false));
    EXPECT_EQ(db->backend(), Backend::kSqlite);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "vesk.db"));
  std::filesystem::remove_all(dir);
  // A path the SQLite driver would cut short is refused instead of opening another file.
  const auto quoted = dir.string() + "\"q";
  EXPECT_THROW((void)Database::from_settings(ConfigService({{"VESK_DATA_DIR", quoted}}, false)), DatabaseError);
  EXPECT_FALSE(std::filesystem::exists(quoted));
}

TEST(DatabaseSettingsTest, UnknownSchemeFailsNamingTheSettingOnly) {
  try {
    (void)Database::from_settings(ConfigService({{"VESK_DATABASE_URL", "mysql://user:hunter2@db/vesk"}}, false));
    FAIL() << "accepted";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("VESK_DATABASE_URL"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::host::store
