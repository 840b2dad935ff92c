// The ACI plugin's operations against the fake platform and a real embedded
// store: its catalogue, tool runs, linking, and the linked-account ids.

#include "revezu/plugin.hpp"

#include "aci_env.hpp"
#include "common/exception.hpp"
#include "fakes/requester_who_hangs_up.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/store/database.hpp"
#include "host/store/sql_integration_service.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::revezu {
namespace {

using testing::AciEnvironment;
using testing::Caller;
using testing::kApiUrl;

json::Object function(const std::string& name, const std::string& schema = R"({"type": "object", "properties": {}})") {
  return json::Object{{"name", name}, {"description", "Runs " + name}, {"input_schema", json::parse(schema)}};
}

class RevezuPluginTest : public ::testing::Test {
 protected:
  RevezuPluginTest() {
    env_.aci().add_app({"GITHUB", "Code hosting", std::nullopt, {"oauth2"}});
    env_.aci().add_app({"ARXIV", "Papers", std::nullopt, {"no_auth"}});
    env_.aci().add_app({"BOTH", std::nullopt, std::nullopt, {"no_auth", "oauth2"}});
    env_.aci().add_app({"KEYED", std::nullopt, std::nullopt, {"api_key"}});
    env_.aci().add_function("GITHUB", function("GITHUB__CREATE_ISSUE"));
    env_.aci().add_function("ARXIV", function("ARXIV__SEARCH"));
    settings_ = *RevezuSettings::from_config(env_.config());
  }

  std::shared_ptr<RevezuServerPlugin> plugin(std::optional<std::string> app, SuffixSource draw = random_suffix) {
    handler::PluginInfo info = RevezuServerPlugin::base_info();
    if (app) {
      info.name = *app;
      for (char& c : info.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return std::make_shared<RevezuServerPlugin>(info, std::make_shared<handler::Router>(),
                                                env_.plugin_services(std::move(draw)), settings_, app);
  }

  // Stores an integration of `caller` as linking would.
  void store(const Caller& caller, const std::string& connector, const std::string& user_identifier) {
    (void)env_.services().integrations().create_integration(record_of(caller, connector, user_identifier));
  }

  [[nodiscard]] static host::store::ThirdPartyIntegrationAuth record_of(const Caller& caller,
                                                                       const std::string& connector,
                                                                       const std::string& user_identifier) {
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = caller.client_id;
    record.user_id = caller.user_id;
    record.connector = connector;
    record.user_identifier = user_identifier;
    record.auth_string = "secret-token";
    return record;
  }

  [[nodiscard]] std::vector<std::string> stored(const Caller& caller, const std::string& connector) {
    std::vector<std::string> out;
    for (const auto& record : env_.services().integrations().get_integrations(caller.client_id, caller.user_id, connector)) {
      out.push_back(record.user_identifier);
    }
    return out;
  }

  // Stores an integration of `caller` under another encryption key than the
  // server's (a key restored wrongly): its credential cannot be opened here.
  void store_under_another_key(const Caller& caller, const std::string& connector,
                               const std::string& user_identifier) {
    const auto database = host::store::Database::from_settings(
        host::ConfigService({{"VESK_DATA_DIR", env_.config().get_string("VESK_DATA_DIR")}}, false));
    const host::crypto::EncryptionManager other_key(host::crypto::random_bytes(32));
    const host::store::SqlIntegrationService other_store(*database, other_key);
    (void)other_store.create_integration(record_of(caller, connector, user_identifier));
  }

  [[nodiscard]] std::size_t aci_calls() { return env_.aci().server().request_count(); }

  AciEnvironment env_;
  RevezuSettings settings_;
};

TEST_F(RevezuPluginTest, TheCatalogueIsKeyedByTheLastPartOfEachFunctionName) {
  env_.aci().add_function("GITHUB", function("PING"));
  env_.aci().add_function("APP_A", function("APP_A__SEARCH"));
  env_.aci().add_function("APP_B", function("APP_B__SEARCH", R"({"properties": {"q": {}}})"));
  const json::Object all = plugin(std::nullopt)->fetch_tools();
  EXPECT_FALSE(env_.aci().server().requests().back().query_param("app_names"));
  std::vector<std::string> keys;
  for (const auto& [key, tool] : all) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"create_issue", "search", "ping"}));
  EXPECT_EQ(all.at("search").at("name"), json::Value("APP_B__SEARCH"));
  EXPECT_EQ(all.at("create_issue"), json::Value(function("GITHUB__CREATE_ISSUE")));

  const json::Object github = plugin("GITHUB")->fetch_tools();
  EXPECT_EQ(env_.aci().server().requests().back().query_param("app_names"), "GITHUB");
  EXPECT_EQ(github.size(), 2U);

  // A function described without one of its members spoils the whole load.
  env_.aci().add_function("GITHUB", json::Object{{"name", "GITHUB__HALF"}, {"description", "no schema"}});
  auto broken = plugin("GITHUB");
  host::LogCapture logs;
  EXPECT_FALSE(broken->ensure_tools_loaded());
  EXPECT_TRUE(broken->tools().empty());
}

TEST_F(RevezuPluginTest, NewIdsAvoidTheCallersStoredIdentifiers) {
  const Caller jdoe = env_.new_caller("jdoe");
  std::vector<std::string> draws = {"ABCD", "WXYZ", "QZKD"};
  std::size_t next = 0;
  auto github = plugin("GITHUB", [&] { return draws.at(next++ % draws.size()); });
  EXPECT_EQ(github->generate_user_linked_id(github->caller(jdoe.headers())), "jdoe-ABCD-" + jdoe.user_id.substr(0, 8));

  store(jdoe, "github", "jdoe-ABCD");
  store(jdoe, "github", "jdoe-WXYZ");
  next = 0;
  EXPECT_EQ(github->generate_user_linked_id(github->caller(jdoe.headers())), "jdoe-QZKD-" + jdoe.user_id.substr(0, 8));

  handler::ExposedDefaultHeaders forged = jdoe.headers();
  forged.authorization = "Bearer forged";
  try {
    (void)github->generate_user_linked_id(github->caller(forged));
    ADD_FAILURE() << "a forged token gave an id";
  } catch (const host::UnauthorizedException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Error generating user linked id: ")) << e.what();
  }
}

// The plugin never presents a stored credential (tools run by the owner id at
// ACI), so a record whose credential this server's key does not open is
// shown, used and counted like any other, and blocks no new link.
TEST_F(RevezuPluginTest, ARecordStoredUnderAnotherKeyServesAndBlocksNothing) {
  const Caller caller = env_.new_caller("kim");
  const std::string user_prefix = caller.user_id.substr(0, 8);
  std::vector<std::string> draws = {"OLDK", "GOOD", "NEWS"};
  std::size_t next = 0;
  auto github = plugin("GITHUB", [&] { return draws.at(next++ % draws.size()); });
  store(caller, "github", "kim-GOOD");
  store_under_another_key(caller, "github", "kim-OLDK");
  (void)env_.aci().add_linked_account("GITHUB", "kim-OLDK-" + user_prefix, "t1");

  for (const std::string identifier : {"kim-GOOD", "kim-OLDK"}) {
    SCOPED_TRACE(identifier);
    const json::Value shown = github->handle_get_integration(identifier, caller.headers());
    ASSERT_TRUE(shown.is_object()) << json::dump(shown);
    EXPECT_EQ(shown.at("user_identifier"), json::Value(identifier)) << json::dump(shown);
    EXPECT_FALSE(shown.as_object().contains("auth_string"));
  }
  // The newest record, the one read by default, is the unreadable one.
  EXPECT_EQ(github->handle_user_has_integration(caller.headers()), json::parse(R"({"has_integration": true})"));
  EXPECT_EQ(github->get_user_linked_id(github->caller(caller.headers())), "kim-OLDK-" + user_prefix);

  // A new link draws past both identifiers and is not refused.
  const json::Value url = github->initialize_authorization("https://app.example.test/done", github->caller(caller.headers()));
  EXPECT_TRUE(url.is_string()) << json::dump(url);
  const auto link = env_.aci().server().requests().back();
  EXPECT_EQ(link.query_param("linked_account_owner_id"), "kim-NEWS-" + user_prefix);

  auto arxiv = plugin("ARXIV", [&] { return draws.at(next++ % draws.size()); });
  store_under_another_key(caller, "arxiv", "kim-OLDK");
  next = 0;
  EXPECT_EQ(arxiv->initialize_authorization("https://app.example.test/done", arxiv->caller(caller.headers())),
            json::parse(R"({"success": true, "message": "App linked successfully"})"));
  const auto listing = env_.services().integrations().list_integrations(caller.client_id, caller.user_id, "arxiv");
  ASSERT_EQ(listing.readable.size(), 1U);
  EXPECT_EQ(listing.readable.front().user_identifier, "kim-GOOD");
  ASSERT_EQ(listing.unreadable.size(), 1U);
  EXPECT_EQ(listing.unreadable.front().user_identifier, "kim-OLDK");

}

TEST_F(RevezuPluginTest, TheCallersLiveIntegrationGivesTheOwnerId) {
  const Caller caller = env_.new_caller("ann");
  auto github = plugin("GITHUB");
  const std::size_t before = aci_calls();
  EXPECT_THROW((void)github->get_user_linked_id(github->caller(caller.headers())),
               common::IntegrationDoesNotExistException);
  EXPECT_EQ(aci_calls(), before) << "nothing stored: ACI is not asked";

  store(caller, "github", "ann-ABCD");
  store(caller, "github", "ann-EFGH");
  const std::string owner = "ann-EFGH-" + caller.user_id.substr(0, 8);
  (void)env_.aci().add_linked_account("GITHUB", owner, "t1");
  EXPECT_EQ(github->get_user_linked_id(github->caller(caller.headers("ann-EFGH"))), owner);
  EXPECT_EQ(github->get_revezu_linked_account_id(owner), env_.aci().linked_accounts().back().at("id").as_string());
  EXPECT_FALSE(github->get_revezu_linked_account_id("ann-ZZZZ-" + caller.user_id.substr(0, 8)));
}

TEST_F(RevezuPluginTest, OnlyAConfirmedMissingLinkedAccountRemovesTheIntegration) {
  const Caller caller = env_.new_caller("zed");
  auto github = plugin("GITHUB");
  const std::string owner = "zed-ABCD-" + caller.user_id.substr(0, 8);
  store(caller, "github", "zed-ABCD");
  (void)env_.aci().add_linked_account("GITHUB", owner, "t1");

  // ACI misses the account once.
  int listings = 0;
  env_.aci().server().on("GET", "/v1/linked-accounts", [&](const fakes::RecordedRequest& request) {
    if (listings++ == 0) return fakes::Reply::json(json::Array{});
    json::Array out;
    for (const auto& account : env_.aci().linked_accounts()) {
      if (account.at("linked_account_owner_id").as_string() == request.query_param("linked_account_owner_id")) {
        out.emplace_back(account);
      }
    }
    return fakes::Reply::json(out);
  });
  EXPECT_EQ(github->get_user_linked_id(github->caller(caller.headers())), owner);
  EXPECT_EQ(stored(caller, "github"), std::vector<std::string>{"zed-ABCD"});

  // An answer that is no listing at all proves nothing either.
  env_.aci().server().on("GET", "/v1/linked-accounts", fakes::Reply::text("", 200));
  EXPECT_THROW((void)github->get_user_linked_id(github->caller(caller.headers())), AciError);
  EXPECT_FALSE(github->user_has_integration(github->caller(caller.headers())));
  EXPECT_EQ(stored(caller, "github"), std::vector<std::string>{"zed-ABCD"});

  // Confirmed gone: removed once, and the error names it.
  env_.aci().server().on("GET", "/v1/linked-accounts", fakes::Reply::json(json::Array{}));
  try {
    (void)github->get_user_linked_id(github->caller(caller.headers()));
    ADD_FAILURE() << "a zombie integration was used";
  } catch (const common::IntegrationDoesNotExistException& e) {
    EXPECT_STREQ(e.what(), "Integration does not exist: No zed-ABCD account found on github. Please integrate first.");
  }
  EXPECT_TRUE(stored(caller, "github").empty());
  EXPECT_FALSE(github->user_has_integration(github->caller(caller.headers())));
}

TEST_F(RevezuPluginTest, ToolRunsNeedTheCallerAndReportFailuresAsFailures) {
  const Caller caller = env_.new_caller("tia");
  auto github = plugin("GITHUB");
  const std::size_t before = aci_calls();
  EXPECT_THROW((void)github->execute_tool("GITHUB__CREATE_ISSUE", {}, nullptr), host::UnauthorizedException);
  EXPECT_EQ(aci_calls(), before);
  const common::Caller tool_caller = github->caller(caller.headers());
  EXPECT_THROW((void)github->execute_tool("GITHUB__CREATE_ISSUE", {}, &tool_caller),
               common::IntegrationDoesNotExistException);

  store(caller, "github", "tia-ABCD");
  (void)env_.aci().add_linked_account("GITHUB", "tia-ABCD-" + caller.user_id.substr(0, 8), "t1");
  EXPECT_EQ(github->execute_tool("GITHUB__CREATE_ISSUE", json::Object{{"title", "Bug"}}, &tool_caller),
            json::parse(R"({"function": "GITHUB__CREATE_ISSUE", "input": {"title": "Bug"}})"));

  struct Case {
    const char* answer;
    const char* message;
  };
  const Case kCases[] = {
      {R"({"success": false, "data": null, "error": "quota exceeded"})", "Failed to execute tool, error: quota exceeded"},
      {R"({"success": false, "data": null, "error": null})", "Failed to execute tool, error: None"},
      {R"({"success": false})", "Failed to execute tool, error: None"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    env_.aci().set_execution_answer("GITHUB__CREATE_ISSUE", json::parse(c.answer));
    try {
      (void)github->execute_tool("GITHUB__CREATE_ISSUE", {}, &tool_caller);
      ADD_FAILURE() << "a failed run was answered as a result";
    } catch (const AciToolError& e) {
      EXPECT_EQ(e.status_code(), 502);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(RevezuPluginTest, LinkingFollowsTheAppsSecuritySchemes) {
  const Caller caller = env_.new_caller("lee");
  const auto headers = caller.headers();

  // OAuth 2.0 wins when an app offers both.
  const auto both = plugin("BOTH");
  const json::Value url = both->initialize_authorization("https://app.example.test/done", both->caller(headers));
  ASSERT_TRUE(url.is_string());
  EXPECT_TRUE(url.as_string().starts_with("https://api.aci.dev/authorize/")) << url;
  const auto link = env_.aci().server().requests().back();
  EXPECT_EQ(link.path, "/v1/linked-accounts/oauth2");
  EXPECT_TRUE(link.query_param("after_oauth2_link_redirect_url")
                  ->starts_with(std::string(kApiUrl) + "/connectors/both/success-authorize-callback?state="));
  EXPECT_TRUE(link.query_param("linked_account_owner_id")->starts_with("lee-"));
  EXPECT_TRUE(stored(caller, "both").empty()) << "nothing is stored before the callback";

  // Without authentication, each link is a new account at ACI and a new
  // integration here, told apart by the suffix.
  auto arxiv = plugin("ARXIV");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(arxiv->initialize_authorization("https://app.example.test/done", arxiv->caller(headers)),
              json::parse(R"({"success": true, "message": "App linked successfully"})"));
  }
  const auto linked = stored(caller, "arxiv");
  ASSERT_EQ(linked.size(), 2U);
  EXPECT_NE(linked[0], linked[1]);
  for (const auto& identifier : linked) {
    EXPECT_TRUE(identifier.starts_with("lee-")) << identifier;
    const auto record = env_.services().integrations().get_integration(caller.client_id, caller.user_id, "arxiv", identifier);
    EXPECT_EQ(record->auth_string, "");
    EXPECT_TRUE(record->auth_scopes.empty());
  }
  std::vector<std::string> owners;
  for (const auto& account : env_.aci().linked_accounts()) {
    if (account.at("app_name") == json::Value("ARXIV")) owners.emplace_back(account.at("linked_account_owner_id").as_string());
  }
  std::vector<std::string> expected_owners;
  for (const auto& identifier : linked) expected_owners.push_back(identifier + "-" + caller.user_id.substr(0, 8));
  std::sort(owners.begin(), owners.end());
  std::sort(expected_owners.begin(), expected_owners.end());
  EXPECT_EQ(owners, expected_owners);

  EXPECT_THROW((void)arxiv->initialize_custom_configuration({}, arxiv->caller(headers)), host::VeskException);
}

// Whatever stops a link, callers are told the plugin does not link that
// app: no app, no scheme to link by, ACI failing, the caller's token refused,
// an integration already stored under the identifier drawn.
TEST_F(RevezuPluginTest, EveryLinkingFailureIsAnsweredAsUnsupported) {
  const Caller caller = env_.new_caller("fay");
  handler::ExposedDefaultHeaders bad_token = caller.headers();
  bad_token.authorization = "Bearer not-a-token";
  // The draw stores the integration it is about to hand out, as a second
  // request linking at the same moment would.
  const SuffixSource racing = [&] {
    store(caller, "arxiv", "fay-RACE");
    return std::string("RACE");
  };
  struct Case {
    const char* name;
    std::shared_ptr<RevezuServerPlugin> plugin;
    handler::ExposedDefaultHeaders headers;
    bool aci_down;
  };
  const Case kCases[]{
      {"no app", plugin(std::nullopt), caller.headers(), false},
      {"no scheme to link by", plugin("KEYED"), caller.headers(), false},
      {"app unknown at ACI", plugin("MISSING"), caller.headers(), false},
      {"ACI down", plugin("GITHUB"), caller.headers(), true},
      {"ACI down, app without authentication", plugin("ARXIV"), caller.headers(), true},
      {"user token refused", plugin("GITHUB"), bad_token, false},
      {"integration exists", plugin("ARXIV", racing), caller.headers(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env_.aci().set_down(c.aci_down);
    try {
      (void)c.plugin->initialize_authorization("https://app.example.test/done", c.plugin->caller(c.headers));
      ADD_FAILURE() << "linking started";
    } catch (const host::UnauthorizedException& e) {
      EXPECT_STREQ(e.what(), "This plugin does not support app integration yet.");
      EXPECT_EQ(e.status_code(), 401);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "answered " << e.what();
    }
    env_.aci().set_down(false);
  }
  EXPECT_EQ(stored(caller, "arxiv"), std::vector<std::string>{"fay-RACE"}) << "only the racing request's";
}

TEST_F(RevezuPluginTest, TheCallbackStoresTheLinkedAccountsToken) {
  const Caller caller = env_.new_caller("cal");
  auto github = plugin("GITHUB");
  auto state = [&](const std::string& identifier) {
    return json::Object{{"client_id", caller.client_id}, {"user_id", caller.user_id},
                        {"user_identifier", identifier}, {"state_code", "x"}};
  };
  const std::string owner_id = caller.user_id.substr(0, 8);
  (void)env_.aci().add_linked_account("GITHUB", "cal-ABCD-" + owner_id, "to'k\"en");
  EXPECT_EQ(github->success_authorize_callback(json::Object{{"state", state("cal-ABCD")}, {"scope", "repo user"}}),
            "cal-ABCD");
  auto record = env_.services().integrations().get_integration(caller.client_id, caller.user_id, "github", "cal-ABCD");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->auth_string, R"({"access_token": "to'k\"en"})");
  EXPECT_EQ(record->auth_scopes, std::vector<std::string>{"repo user"});

  (void)env_.aci().add_linked_account("GITHUB", "cal-EFGH-" + owner_id, std::nullopt);
  EXPECT_EQ(github->success_authorize_callback(json::Object{{"state", state("cal-EFGH")}, {"scope", ""}}), "cal-EFGH");
  record = env_.services().integrations().get_integration(caller.client_id, caller.user_id, "github", "cal-EFGH");
  EXPECT_FALSE(record->auth_string);
  EXPECT_TRUE(record->auth_scopes.empty());

  EXPECT_THROW((void)github->success_authorize_callback(json::Object{{"state", state("cal-ABCD")}}),
               host::UserAlreadyExistsException);
  try {
    (void)github->success_authorize_callback(json::Object{{"state", state("cal-NONE")}});
    ADD_FAILURE() << "stored without a linked account";
  } catch (const host::UnauthorizedException& e) {
    EXPECT_STREQ(e.what(), "User not found in ACI");
  }
  json::Object bad = state("cal-ABCD");
  bad["user_id"] = "not-a-uuid";
  EXPECT_ANY_THROW((void)github->success_authorize_callback(json::Object{{"state", bad}}));

  // The stored token is never answered.
  const json::Value answer = github->get_integration("cal-ABCD", github->caller(caller.headers()));
  EXPECT_EQ(answer.at("user_identifier"), json::Value("cal-ABCD"));
  EXPECT_FALSE(answer.as_object().contains("auth_string"));
  EXPECT_EQ(json::dump(answer).find("to'k"), std::string::npos);
}

TEST_F(RevezuPluginTest, TheCheckLinksAppsWithoutAuthenticationOnTheSpot) {
  const Caller caller = env_.new_caller("nia");
  const std::size_t before = aci_calls();
  const auto no_app = plugin(std::nullopt);
  EXPECT_FALSE(no_app->user_has_integration(no_app->caller(caller.headers())));
  EXPECT_EQ(aci_calls(), before);

  auto arxiv = plugin("ARXIV");
  EXPECT_TRUE(arxiv->user_has_integration(arxiv->caller(caller.headers())));
  ASSERT_EQ(stored(caller, "arxiv").size(), 1U);
  EXPECT_TRUE(arxiv->user_has_integration(arxiv->caller(caller.headers())));
  EXPECT_EQ(stored(caller, "arxiv").size(), 1U);

  const auto keyed = plugin("GITHUB");
  EXPECT_FALSE(keyed->user_has_integration(keyed->caller(caller.headers())));
  handler::ExposedDefaultHeaders stranger = caller.headers();
  stranger.x_api_key = "vsk_nobody.nothing";
  EXPECT_FALSE(arxiv->user_has_integration(arxiv->caller(stranger)));
}

// However many requests of one user find no integration at once, ACI makes
// one account for them: the first links, the others wait for it and use it.
TEST_F(RevezuPluginTest, ConcurrentChecksOfOneUserLinkOneAccount) {
  constexpr int kCalls = 8;
  const Caller caller = env_.new_caller("kim");
  auto arxiv = plugin("ARXIV");
  env_.aci().hold_no_auth_links(true);
  const std::size_t before = env_.aci().server().request_count();
  std::vector<int> linked(kCalls, -1);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] { linked[i] = arxiv->user_has_integration(arxiv->caller(caller.headers())) ? 1 : 0; });
  }
  const auto links_asked = [&] {
    std::size_t count = 0;
    for (const auto& request : env_.aci().server().requests()) count += request.path == "/v1/linked-accounts/no-auth";
    return count;
  };
  // Every call reads the app; one link reaches ACI and is held there while
  // the other calls look.
  ASSERT_TRUE(env_.aci().server().wait_for_requests(before + kCalls + 1));
  EXPECT_EQ(links_asked(), 1U);
  env_.aci().hold_no_auth_links(false);
  env_.aci().server().release();
  for (auto& call : calls) call.join();
  for (const int answer : linked) EXPECT_EQ(answer, 1);
  EXPECT_EQ(links_asked(), 1U);
  EXPECT_EQ(env_.aci().linked_accounts().size(), 1U);
  EXPECT_EQ(stored(caller, "arxiv").size(), 1U);
}

// A caller who leaves while ACI is making the account still gets it stored:
// ACI's account is known here, and the next call links nothing more.
TEST_F(RevezuPluginTest, ACallerWhoLeavesMidLinkLeavesTheAccountStored) {
  const Caller caller = env_.new_caller("lou");
  auto arxiv = plugin("ARXIV");
  env_.aci().hold_no_auth_links(true);
  {
    fakes::RequesterWhoHangsUp leaver(
        [&] { (void)arxiv->initialize_authorization("https://app.example.test/done", arxiv->caller(caller.headers())); });
    const auto until_link = [&] {
      for (const auto& request : env_.aci().server().requests()) {
        if (request.path == "/v1/linked-accounts/no-auth") return true;
      }
      return false;
    };
    // The app's read, then the link.
    ASSERT_TRUE(env_.aci().server().wait_for_requests(2));
    ASSERT_TRUE(until_link());
    leaver.hang_up();
    env_.aci().hold_no_auth_links(false);
    env_.aci().server().release();
  }
  ASSERT_EQ(stored(caller, "arxiv").size(), 1U);
  EXPECT_TRUE(arxiv->user_has_integration(arxiv->caller(caller.headers())));
  EXPECT_EQ(env_.aci().linked_accounts().size(), 1U);
  EXPECT_EQ(stored(caller, "arxiv").size(), 1U);
}

// Passes every call on to the client the plugin would use, keeping the limit
// each link without authentication was sent with.
class LinkLimits final : public http::Client {
 public:
  explicit LinkLimits(http::Client& inner) : inner_(inner) {}

  [[nodiscard]] http::Response perform(const http::Request& request) override {
    if (request.url.find("/linked-accounts/no-auth") != std::string::npos) {
      const std::lock_guard lock(mutex_);
      limits_.push_back(request.timeout);
    }
    return inner_.perform(request);
  }
  [[nodiscard]] std::string remap_url(std::string_view url) const override { return inner_.remap_url(url); }

  [[nodiscard]] std::vector<std::chrono::milliseconds> limits() const {
    const std::lock_guard lock(mutex_);
    return limits_;
  }

 private:
  http::Client& inner_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> limits_;
};

// ACI may make the account of a link whose answer the check stopped waiting
// for: the check waits for ACI as long as its step may store the answer (not
// the HTTP client's default limit of a call), and a later check finds the
// account an earlier try made instead of linking a second one. ACI's late
// answer is held until the link is seen waiting with the step's time as its
// limit, then let go; no clock decides when it lands.
TEST_F(RevezuPluginTest, ARetriedCheckFindsTheAccountAnEarlierTryMade) {
  struct Case {
    const char* name;
    bool answer_held;  // until the test has seen the link's limit
    bool answer_lost;
    bool first_answer;
  };
  const Case kCases[]{
      {"ACI answers late", true, false, true},
      {"ACI's answer is lost", false, true, false},
  };
  const RevezuServices base = env_.plugin_services();
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Caller caller = env_.new_caller("ret" + std::to_string(++round));
    LinkLimits http(base.http_client);
    auto arxiv = std::make_shared<RevezuServerPlugin>(
        [] {
          handler::PluginInfo info = RevezuServerPlugin::base_info();
          info.name = "arxiv";
          return info;
        }(),
        std::make_shared<handler::Router>(),
        RevezuServices{base.config, base.cache, base.integrations, base.client_aware_service,
                       base.verify_token_service, base.get_user_service, http, base.executor, base.draw_suffix},
        settings_, "ARXIV");
    const auto accounts_of = [&] {
      std::vector<std::string> owners;
      for (const auto& account : env_.aci().linked_accounts()) {
        const std::string owner(account.at("linked_account_owner_id").as_string());
        if (owner.starts_with("ret" + std::to_string(round) + "-")) owners.push_back(owner);
      }
      return owners;
    };
    env_.aci().hold_no_auth_links(c.answer_held);
    env_.aci().set_no_auth_link_answers_lost(c.answer_lost);
    bool first_answer = !c.first_answer;
    std::thread first([&] { first_answer = arxiv->user_has_integration(arxiv->caller(caller.headers())); });
    if (c.answer_held) {
      const auto is_link = [](const fakes::RecordedRequest& r) { return r.path == "/v1/linked-accounts/no-auth"; };
      EXPECT_TRUE(env_.aci().server().wait_for_requests(is_link, 1));
      const auto limits = http.limits();
      EXPECT_EQ(limits.size(), 1U);
      for (const auto limit : limits) {
        EXPECT_GT(limit, http::kDefaultTimeout) << "the link waits past the client's default limit";
        EXPECT_LE(limit, host::runtime::kDetachedStepLimit) << "and no longer than its step";
      }
      env_.aci().hold_no_auth_links(false);
      env_.aci().server().release();
    }
    first.join();
    EXPECT_EQ(first_answer, c.first_answer);
    env_.aci().set_no_auth_link_answers_lost(false);
    EXPECT_EQ(accounts_of().size(), 1U) << "ACI made the first try's account";

    EXPECT_TRUE(arxiv->user_has_integration(arxiv->caller(caller.headers())));
    const auto owners = accounts_of();
    EXPECT_EQ(owners.size(), 1U);
    const auto linked = stored(caller, "arxiv");
    ASSERT_EQ(linked.size(), 1U);
    EXPECT_EQ(owners.front(), linked.front() + "-" + caller.user_id.substr(0, 8));
  }
}

TEST_F(RevezuPluginTest, SelectingAndRemovingIntegrations) {
  const Caller caller = env_.new_caller("sam");
  auto github = plugin("GITHUB");
  try {
    github->select_integration("sam-NONE", github->caller(caller.headers()));
    ADD_FAILURE() << "selected a missing integration";
  } catch (const common::IntegrationDoesNotExistException& e) {
    EXPECT_STREQ(e.what(), "Integration does not exist: No sam-NONE account found on github. Please integrate first.");
  }
  EXPECT_EQ(github->handle_select_integration("sam-NONE", caller.headers()).at("success"), json::Value(false));

  store(caller, "github", "sam-ABCD");
  store(caller, "github", "sam-EFGH");
  (void)env_.aci().add_linked_account("GITHUB", "sam-ABCD-" + caller.user_id.substr(0, 8), "t1");
  github->select_integration("sam-EFGH", github->caller(caller.headers()));
  EXPECT_TRUE(github->get_integration("sam-EFGH", github->caller(caller.headers())).at("selected").as_bool());

  github->remove_integration("sam-ABCD", github->caller(caller.headers()));
  EXPECT_TRUE(env_.aci().linked_accounts().empty());
  EXPECT_EQ(stored(caller, "github"), std::vector<std::string>{"sam-EFGH"});

  // ACI knows no linked account for it: only the stored integration goes.
  github->remove_integration("sam-EFGH", github->caller(caller.headers()));
  EXPECT_TRUE(stored(caller, "github").empty());
  EXPECT_THROW(github->remove_integration("sam-EFGH", github->caller(caller.headers())),
               common::IntegrationDoesNotExistException);
}

// Unlinking is what the caller asked for: when ACI cannot look the linked
// account up or refuses to delete it, the failure goes to the log and the
// stored integration is removed all the same.
TEST_F(RevezuPluginTest, RemovalGoesOnWhenAciFails) {
  struct Case {
    const char* name;
    void (fakes::FakeAci::*fail)(bool);
    std::string logged;  // after "Error deleting linked account "
  };
  const Case kCases[]{
      {"ACI down", &fakes::FakeAci::set_down, "ACI answered 503 to GET /linked-accounts: Service Unavailable"},
      {"deletion refused", &fakes::FakeAci::set_deletions_failing,
       "ACI answered 500 to DELETE /linked-accounts/{id}: Internal Server Error"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Caller caller = env_.new_caller("ria" + std::to_string(++round));
    const std::string identifier = "ria" + std::to_string(round) + "-ABCD";
    auto github = plugin("GITHUB");
    store(caller, "github", identifier);
    const std::string account_id =
        env_.aci().add_linked_account("GITHUB", identifier + "-" + caller.user_id.substr(0, 8), "t1");
    std::string logged = c.logged;
    if (const auto at = logged.find("{id}"); at != std::string::npos) logged.replace(at, 4, account_id);

    host::LogCapture logs;
    (env_.aci().*c.fail)(true);
    const json::Value answer = github->handle_remove_integration(identifier, caller.headers());
    (env_.aci().*c.fail)(false);
    EXPECT_EQ(answer, json::parse(R"({"success": true})"));
    EXPECT_TRUE(stored(caller, "github").empty());
    EXPECT_TRUE(logs.contains("Error deleting linked account " + logged)) << ::testing::PrintToString(logs.lines());
    EXPECT_THROW(github->remove_integration(identifier, github->caller(caller.headers())),
                 common::IntegrationDoesNotExistException);
  }
}

}  // namespace
}  // namespace vesk::revezu
