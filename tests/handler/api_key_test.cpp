#include "fakes/loopback_socket.hpp"
#include "handler/api_key/api_key.hpp"
#include "handler/make_route.hpp"
#include "handler/plugin.hpp"
#include "handler/web/web_app_http_handler.hpp"
#include "host/errors.hpp"
#include "host/identity/client_service.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_keys.hpp"
#include "host/store/test_store.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/in_process_client.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <cstdlib>

namespace vesk::handler {
namespace {

// Sets VESK_WHITELISTED_KEYS (or unsets it) for one test and restores it afterwards.
class WhitelistSetting {
 public:
  explicit WhitelistSetting(const char* value) {
    if (const char* old = std::getenv(ApiKeyAuthenticationSchema::kWhitelistSetting)) saved_ = old;
    set(value);
  }
  ~WhitelistSetting() { set(saved_ ? saved_->c_str() : nullptr); }
  WhitelistSetting(const WhitelistSetting&) = delete;
  WhitelistSetting& operator=(const WhitelistSetting&) = delete;

  static void set(const char* value) {
    if (value == nullptr) {
      unsetenv(ApiKeyAuthenticationSchema::kWhitelistSetting);
    } else {
      setenv(ApiKeyAuthenticationSchema::kWhitelistSetting, value, 1);
    }
  }

 private:
  std::optional<std::string> saved_;
};

class KnownClients : public ApiKeyValidator {
 public:
  std::optional<host::identity::ClientModel> find_client(std::string_view api_key) const override {
    ++calls;
    if (api_key != "client-key") return std::nullopt;
    return host::identity::ClientModel{.id = "client-1", .name = "app"};
  }
  mutable int calls = 0;
};

TEST(ApiKeyAuthentication, WhitelistedKeysAreSplitTrimmedAndKeptInOrder) {
  struct Case {
    const char* setting;
    std::vector<std::string> keys;
  };
  const Case kCases[] = {
      {nullptr, {}},
      {"", {}},
      {" , ,\t,", {}},
      {"k1, k2 \t,,k3", {"k1", "k2", "k3"}},
      {"dup,dup", {"dup", "dup"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting == nullptr ? "<unset>" : c.setting);
    WhitelistSetting setting(c.setting);
    EXPECT_EQ(ApiKeyAuthenticationSchema::whitelisted_keys(), c.keys);
  }
}

TEST(ApiKeyAuthentication, AcceptsMasterKeysAndKeysTheHostKnows) {
  struct Case {
    const char* name;
    const char* setting;
    std::optional<std::pair<std::string, std::string>> header;
    bool only_whitelisted;
    bool accepted;
    int host_calls;
  };
  using Header = std::pair<std::string, std::string>;
  const Case kCases[] = {
      {"master key", "master,other", Header{"X-Api-Key", "master"}, false, true, 0},
      {"master key in whitelist-only mode", "master", Header{"X-Api-Key", "master"}, true, true, 0},
      {"header name in lower case", "master", Header{"x-api-key", "master"}, false, true, 0},
      {"master key in other letter case goes to the host", "master", Header{"X-Api-Key", "MASTER"}, false, false, 1},
      {"spaces around the key never match", "master", Header{"X-Api-Key", " master"}, true, false, 0},
      {"client key", "master", Header{"X-Api-Key", "client-key"}, false, true, 1},
      {"client key in whitelist-only mode", "master", Header{"X-Api-Key", "client-key"}, true, false, 0},
      {"unknown key", "master", Header{"X-Api-Key", "nope"}, false, false, 1},
      {"no master keys sends every key to the host", nullptr, Header{"X-Api-Key", "client-key"}, false, true, 1},
      {"empty key is decided by the host", "master", Header{"X-Api-Key", ""}, false, false, 1},
      {"empty key in whitelist-only mode", "master", Header{"X-Api-Key", ""}, true, false, 0},
      {"no header", "master", std::nullopt, false, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WhitelistSetting setting(c.setting);
    auto clients = std::make_shared<KnownClients>();
    const ApiKeyAuthenticationSchema schema(clients);
    const HttpHeaders headers(c.header ? HeaderPairs{*c.header} : HeaderPairs{});
    EXPECT_EQ(schema.is_authenticated(headers, c.only_whitelisted), c.accepted);
    EXPECT_EQ(clients->calls, c.host_calls);
    if (c.accepted) {
      // A client key comes back with the client row the check read, so the request
      // need not read it again; a master key has no client.
      const AuthenticatedKey key = schema.verify_authenticated(headers, c.only_whitelisted);
      EXPECT_EQ(key.master_key, c.host_calls == 0);
      if (key.master_key) {
        EXPECT_EQ(key.client, nullptr);
      } else {
        ASSERT_NE(key.client, nullptr);
        EXPECT_EQ(key.client->api_key, c.header->second);
        EXPECT_EQ(key.client->client.id, "client-1");
      }
    } else {
      try {
        schema.verify_authenticated(headers, c.only_whitelisted);
        ADD_FAILURE() << "accepted";
      } catch (const host::UnauthorizedException& e) {
        EXPECT_STREQ(e.what(), "Invalid API key.");
        EXPECT_EQ(e.status_code(), 401);
      }
    }
  }
}

// A key the check verifies is remembered as verified lately (the transport
// holds the next long heads naming it on its share); one it refuses never is.
TEST(ApiKeyAuthentication, AKeyItVerifiesIsRememberedAndOneItRefusesIsNot) {
  WhitelistSetting setting("remembered-master");
  const ApiKeyAuthenticationSchema schema(std::make_shared<KnownClients>());
  struct Case {
    const char* key;
    bool verified;
  };
  for (const Case& c : {Case{"remembered-master", true}, Case{"client-key", true}, Case{"never-issued", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(schema.is_authenticated(HttpHeaders(HeaderPairs{{"X-Api-Key", c.key}})), c.verified);
    EXPECT_EQ(host::runtime::verified_lately(c.key), c.verified);
  }
}

// The check as the server makes it: over the store's clients.
class StoredClients final : public ApiKeyValidator {
 public:
  explicit StoredClients(const host::identity::ClientAwareService& clients) : clients_(clients) {}
  std::optional<host::identity::ClientModel> find_client(std::string_view api_key) const override {
    return clients_.get_client_by_api_key(api_key);
  }

 private:
  const host::identity::ClientAwareService& clients_;
};

// A key deleted from the store is refused from then on, and forgotten by the
// check that refuses it: heads naming it are no longer held on a live key's
// share. The other keys stay remembered.
TEST(ApiKeyAuthentication, AKeyDeletedFromTheStoreIsForgottenByTheCheckThatRefusesIt) {
  const host::store::testing::TestStore store(host::store::Backend::kSqlite);
  const auto database = store.open();
  const host::identity::SqlClientService clients(*database);
  const auto deleted = clients.create_client("deleted");
  const auto staying = clients.create_client("staying");
  const ApiKeyAuthenticationSchema schema(std::make_shared<StoredClients>(clients));
  const auto check = [&](const std::string& key) {
    return schema.is_authenticated(HttpHeaders(HeaderPairs{{"X-Api-Key", key}}));
  };
  for (const auto* client : {&deleted, &staying}) {
    ASSERT_TRUE(check(client->api_key));
    ASSERT_TRUE(host::runtime::verified_lately(client->api_key));
  }

  (void)database->execute("DELETE FROM clients WHERE id = :id", {deleted.client.id});
  EXPECT_FALSE(check(deleted.api_key));
  EXPECT_FALSE(host::runtime::verified_lately(deleted.api_key));
  EXPECT_TRUE(host::runtime::verified_lately(staying.api_key));
}

TEST(ApiKeyAuthentication, SettingChangesTakeEffectAtTheNextCheck) {
  WhitelistSetting setting("first");
  const ApiKeyAuthenticationSchema schema;
  const HttpHeaders headers(HeaderPairs{{"X-Api-Key", "second"}});
  EXPECT_FALSE(schema.is_authenticated(headers));
  WhitelistSetting::set("first,second");
  EXPECT_TRUE(schema.is_authenticated(headers));
}

TEST(ApiKeyAuthentication, HostErrorsPassThrough) {
  struct Failing : ApiKeyValidator {
    std::optional<host::identity::ClientModel> find_client(std::string_view) const override {
      throw host::VeskException("store down", 503);
    }
  };
  WhitelistSetting setting(nullptr);
  const ApiKeyAuthenticationSchema schema(std::make_shared<Failing>());
  const HttpHeaders headers(HeaderPairs{{"X-Api-Key", "k"}});
  EXPECT_THROW(schema.verify_authenticated(headers), host::VeskException);
}

// The serving side checks the key where it stands in the request's headers; it must
// decide as the check on the lower-cased copy does.
TEST(ApiKeyAuthentication, CheckOnRequestHeadersDecidesAsOnTheLowerCasedCopy) {
  struct Case {
    const char* name;
    HeaderPairs headers;
    bool only_whitelisted;
  };
  const Case kCases[] = {
      {"master key", {{"Host", "h"}, {"X-Api-Key", "master"}}, false},
      {"client key", {{"x-api-key", "client-key"}}, false},
      {"client key in whitelist-only mode", {{"X-API-KEY", "client-key"}}, true},
      {"unknown key", {{"X-Api-Key", "nope"}}, false},
      {"the last of several spellings counts", {{"X-Api-Key", "master"}, {"x-api-key", "nope"}}, false},
      {"the last of several spellings counts, the other way", {{"x-api-key", "nope"}, {"X-API-Key", "master"}}, false},
      {"a name lower-casing to the header name", {{"X-Api-\u212Aey", "master"}}, false},
      {"a name that only looks alike", {{"X_Api_Key", "master"}, {"X-Api-Key ", "master"}}, false},
      {"no header", {{"Accept", "*/*"}}, false},
  };
  WhitelistSetting setting("master");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto lowered_clients = std::make_shared<KnownClients>();
    auto borrowed_clients = std::make_shared<KnownClients>();
    std::optional<AuthenticatedKey> expected;
    try {
      expected = ApiKeyAuthenticationSchema(lowered_clients).verify_authenticated(HttpHeaders(c.headers), c.only_whitelisted);
    } catch (const host::UnauthorizedException&) {
    }
    std::optional<AuthenticatedKey> found;
    try {
      found = ApiKeyAuthenticationSchema(borrowed_clients).verify_request_headers(c.headers, c.only_whitelisted);
    } catch (const host::UnauthorizedException& e) {
      EXPECT_STREQ(e.what(), "Invalid API key.");
    }
    EXPECT_EQ(borrowed_clients->calls, lowered_clients->calls);
    ASSERT_EQ(found.has_value(), expected.has_value());
    if (!found) continue;
    EXPECT_EQ(found->master_key, expected->master_key);
    ASSERT_EQ(found->client != nullptr, expected->client != nullptr);
    if (found->client) {
      EXPECT_EQ(found->client->api_key, expected->client->api_key);
      EXPECT_EQ(found->client->client.id, expected->client->client.id);
    }
  }
}

// A passed check makes the caller's memory its key's to pay, and its key's
// alone: a bearer token nobody has checked yet earns no user part of its
// own (the user's part counts once the token is verified). A failed check
// leaves the address paying. The check names the owner and changes no
// context: the one that ran it opens the scope.
TEST(ApiKeyAuthentication, APassedCheckCountsMemoryUnderTheKeyAloneNeverUnderAnUncheckedBearer) {
  using host::runtime::MemoryBudget;
  using host::runtime::MemoryOwner;
  const MemoryOwner address = MemoryBudget::address_owner("10.0.0.1");
  struct Case {
    const char* name;
    HeaderPairs headers;
    MemoryOwner counted_under;
  };
  const Case kCases[] = {
      {"client key and bearer", {{"X-Api-Key", "client-key"}, {"Authorization", "Bearer user-token"}},
       MemoryBudget::owner_of("client-key", "")},
      {"header names in other letter cases", {{"x-api-key", "client-key"}, {"AUTHORIZATION", "Bearer made-up"}},
       MemoryBudget::owner_of("client-key", "")},
      {"client key alone", {{"X-Api-Key", "client-key"}}, MemoryBudget::owner_of("client-key", "")},
      {"client key and no bearer", {{"X-Api-Key", "client-key"}, {"Authorization", "Basic dTpw"}},
       MemoryBudget::owner_of("client-key", "")},
      {"master key and bearer", {{"X-Api-Key", "master"}, {"Authorization", "Bearer user-token"}},
       MemoryBudget::owner_of("master", "")},
      {"unknown key and bearer", {{"X-Api-Key", "nope"}, {"Authorization", "Bearer user-token"}}, address},
  };
  WhitelistSetting setting("master");
  const ApiKeyAuthenticationSchema schema(std::make_shared<KnownClients>());
  ASSERT_EQ(MemoryBudget::owner_of("client-key", "").user, 0u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool borrowed : {false, true}) {
      SCOPED_TRACE(borrowed ? "on the request's headers" : "on the lower-cased copy");
      const host::runtime::MemoryOwnerScope scope(address);
      MemoryOwner counted = address;
      try {
        counted = borrowed ? schema.verify_request_headers(c.headers).memory_owner
                           : schema.verify_authenticated(HttpHeaders(c.headers)).memory_owner;
      } catch (const host::UnauthorizedException&) {
      }
      EXPECT_EQ(counted, c.counted_under);
      EXPECT_EQ(host::runtime::current_memory_owner(), address);
    }
  }
}

class ActingPlugin : public Plugin {
 public:
  explicit ActingPlugin(std::shared_ptr<Router> router) : Plugin({"p", "1", "", ""}, std::move(router)) {}
};

// A keyed route is admitted once its key is verified and before it runs,
// against what that key already holds: alone, a key may hold past its share;
// once another key waits for room, a key whose held answers fill its share
// is refused (503, Retry-After, naming the setting) without its route having
// done anything, and admitted again once it is back within its share.
TEST(ApiKeyAuthentication, AVerifiedKeyIsAdmittedBeforeItsRouteRunsAgainstWhatItHolds) {
  using host::runtime::HeldFor;
  using host::runtime::MemoryBudget;
  constexpr std::size_t kMiB = std::size_t{1} << 20U;
  auto& budget = host::runtime::memory_budget();
  const std::size_t total = budget.total_bytes();
  const std::size_t per_key = budget.per_key_bytes();
  const std::size_t per_user = budget.per_user_bytes();
  budget.set_limits(64 * kMiB, 32 * kMiB, 16 * kMiB);
  WhitelistSetting setting("master");
  int ran = 0;
  auto router = std::make_shared<Router>();
  router->post("/act")(make_route("act", "Does what it is asked once.", [&ran] {
    ++ran;
    return json::Value("done");
  }));
  ActingPlugin plugin(router);
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/", std::make_shared<ApiKeyAuthenticationSchema>(std::make_shared<KnownClients>()));
  handler.initialize_plugin(plugin);
  // Answers of the key's earlier requests, not yet read by its clients.
  host::runtime::Permit unread(HeldFor::answer, MemoryBudget::owner_of("client-key", ""), budget);
  unread.grow_admitted(40 * kMiB);

  enum class Before { nothing, another_key_waits, unread_answers_shrink };
  struct Step {
    const char* what;
    Before before;
    const char* key;
    int status;
    int ran;
  };
  const Step steps[] = {
      {"alone, the key holds past its share and is admitted", Before::nothing, "client-key", 200, 1},
      {"another key waits: refused before the route runs", Before::another_key_waits, "client-key", 503, 1},
      {"the other key is admitted", Before::nothing, "master", 200, 2},
      {"back within its share, the key is admitted", Before::unread_answers_shrink, "client-key", 200, 3},
  };
  MemoryBudget::Waiting master_waits;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before == Before::another_key_waits) master_waits = budget.wait_for_room(MemoryBudget::owner_of("master", ""));
    if (step.before == Before::unread_answers_shrink) unread.shrink(9 * kMiB);
    const auto answer = web::InProcessClient(app).post("/p/act", "", {{"X-Api-Key", step.key}});
    EXPECT_EQ(answer.status, step.status) << answer.body;
    EXPECT_EQ(ran, step.ran);
    if (step.status == 503) {
      EXPECT_EQ(answer.headers.value_or("Retry-After", ""), "1");
      EXPECT_NE(answer.body.find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos) << answer.body;
    }
  }
  unread.release();
  master_waits.leave();
  budget.set_limits(total, per_key, per_user);
}

// Counts its look-ups from whichever thread asks.
class CountedClients : public ApiKeyValidator {
 public:
  std::optional<host::identity::ClientModel> find_client(std::string_view api_key) const override {
    ++calls;
    if (api_key != "client-key") return std::nullopt;
    return host::identity::ClientModel{.id = "client-1", .name = "app"};
  }
  mutable std::atomic<int> calls{0};
};

// A keyed request whose body surely follows its head.
std::string post_after_continue(int port, const std::string& key, const std::string& body) {
  return fakes::post_after_continue(port,
                                    "POST /p/echo HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + key +
                                        "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                                    body);
}

// A keyed request whose body follows its head has its key checked once, on
// the head, before the body is read: the endpoint takes that check's verdict
// (the verified client reaches the route) instead of asking again. A refused
// key never has its body sent, and every request is checked anew.
TEST(ApiKeyAuthentication, AKeyedRequestWhoseBodyFollowsItsHeadIsCheckedOnce) {
  WhitelistSetting setting(nullptr);
  auto router = std::make_shared<Router>();
  router->post("/echo")(make_route(
      "echo", "Says who called.",
      [](const ExposedDefaultHeaders& http_headers) {
        return json::Value(http_headers.verified_client ? http_headers.verified_client->client.id : "nobody");
      },
      {param("http_headers")}));
  ActingPlugin plugin(router);
  auto app = std::make_shared<web::App>();
  auto clients = std::make_shared<CountedClients>();
  WebAppHttpHandler handler(app, "/", std::make_shared<ApiKeyAuthenticationSchema>(clients));
  handler.initialize_plugin(plugin);
  web::HttpServer server(app, web::ServerSettings{});
  const int port = server.start("127.0.0.1", 0);

  struct Case {
    const char* what;
    const char* key;
    const char* answer;
    int checks;
  };
  const Case cases[] = {
      {"a known key: checked on the head alone", "client-key", "HTTP/1.1 200", 1},
      {"the next request is checked again", "client-key", "HTTP/1.1 200", 2},
      {"an unknown key is refused on the head", "other-key", "HTTP/1.1 401", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string received = post_after_continue(port, c.key, "{}");
    EXPECT_TRUE(received.starts_with(c.answer)) << received;
    EXPECT_EQ(clients->calls.load(), c.checks);
    if (std::string_view(c.answer) == "HTTP/1.1 200") {
      EXPECT_NE(received.find("client-1"), std::string::npos) << received;
    }
  }
}

}  // namespace
}  // namespace vesk::handler
