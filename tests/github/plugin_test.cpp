// The plugin "github" end to end: linking through the OAuth App web flow
// (the client secret only in the exchange's body), the callback's failures,
// removal revoking the app's grant first, and the operator's revocation of
// every integration.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "github/github_server.hpp"
#include "host/crypto/base64.hpp"
#include "host/config_service.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/store/database.hpp"
#include "host/store/sql_integration_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::github {
namespace {

using testing::GithubServerTest;
using testing::kCallbackUrl;
using testing::TestCaller;

class GithubPluginTest : public GithubServerTest {
 protected:
  // A stored GitHub integration of a new user, holding `token`.
  static host::store::ThirdPartyIntegrationAuth store_integration(const std::string& login, const std::string& token) {
    // The store keeps integrations of existing users only.
    const TestCaller owner = new_caller("owner-" + login + "-" + host::crypto::random_uuid());
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = owner.client_id;
    record.user_id = owner.user_id;
    record.connector = "github";
    record.user_identifier = login;
    record.auth_string = token;
    record.auth_scopes = {"repo"};
    return server_->services().integrations().create_integration(record);
  }
};

TEST_F(GithubPluginTest, LinksAnAccountThroughTheOAuthAppFlow) {
  const TestCaller caller = new_caller("linker", /*can_get_integrations=*/true);
  oauth_->server().clear_requests();
  const auto [landing, authorization_url] = link(caller, "Octo-Cat");
  EXPECT_EQ(landing, std::string(kCallbackUrl) + "?user_identifier=Octo-Cat");

  // The authorization URL: four parameters in order, the scopes joined by
  // blanks ("+") with ":" encoded, the redirect URI encoded as a whole.
  const std::string prefix = "https://github.com/login/oauth/authorize?client_id=Iv1.fakeclient&redirect_uri=";
  ASSERT_EQ(authorization_url.rfind(prefix, 0), 0u) << authorization_url;
  const std::string rest = authorization_url.substr(prefix.size());
  EXPECT_EQ(rest.substr(0, rest.find("&state=")),
            "https%3A%2F%2Fconnectors.example.test%2Fconnectors%2Fgithub%2Fsuccess-authorize-callback"
            "&scope=repo+project+read%3Auser+read%3Aorg");
  const auto requests = oauth_->server().requests();
  const auto authorize = std::find_if(requests.begin(), requests.end(),
                                      [](const auto& r) { return r.path == "/login/oauth/authorize"; });
  ASSERT_NE(authorize, requests.end());
  const json::Value decoded = json::parse(host::crypto::base64url_decode(*authorize->query_param("state")));
  EXPECT_EQ(decoded.at("client_id").as_string(), caller.client_id);
  EXPECT_EQ(decoded.at("user_id").as_string(), caller.user_id);

  // The code exchange carried the app's credentials in its body only.
  const auto exchange = std::find_if(requests.begin(), requests.end(),
                                     [](const auto& r) { return r.path == "/login/oauth/access_token"; });
  ASSERT_NE(exchange, requests.end());
  EXPECT_EQ(exchange->target, "/login/oauth/access_token");
  EXPECT_EQ(fakes::pair_value(exchange->form(), "client_secret"), std::string(fakes::FakeGithub::kClientSecret));
  EXPECT_EQ(exchange->header("Accept"), "application/json");

  const auto record = stored(caller, "Octo-Cat");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->auth_string.value_or("").rfind("gho_granted_", 0), 0u);
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"repo", "project", "read:user", "read:org"}));

  // Check, read (the token shown to a client allowed to read integrations).
  EXPECT_EQ(data(call("GET", "/integration-exists", caller)).at("has_integration"), json::Value(true));
  const json::Value shown = data(call("GET", "/integrations/Octo-Cat", caller));
  EXPECT_EQ(shown.at("auth_string"), json::Value(*record->auth_string));
}

TEST_F(GithubPluginTest, AFailedCallbackSendsTheBrowserBackWithTheReasonAndStoresNothing) {
  const TestCaller caller = new_caller("unlucky");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* login;
    std::string landing;
  };
  const Case cases[] = {
      {"declined", [] { oauth_->deny_next(); }, "declined", std::string(kCallbackUrl) + "?error=cancelled_error"},
      {"refused code",
       [] { oauth_->answer_next_exchange(json::Object{{"error", "bad_verification_code"}}); },
       "refused", std::string(kCallbackUrl) + "?error=integration_error"},
      {"granted without scopes",
       [] { oauth_->answer_next_exchange(json::Object{{"access_token", "gho_x"}, {"token_type", "bearer"}}); },
       "noscope", std::string(kCallbackUrl) + "?error=integration_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(link(caller, c.login).first, c.landing);
    EXPECT_FALSE(stored(caller, c.login));
  }

  // The same account twice: the second link is a duplicate.
  EXPECT_EQ(link(caller, "twice").first, std::string(kCallbackUrl) + "?user_identifier=twice");
  EXPECT_EQ(link(caller, "twice").first, std::string(kCallbackUrl) + "?error=duplicate_user_error");
}

TEST_F(GithubPluginTest, AStateIsRedeemedOnce) {
  const TestCaller caller = new_caller("replayer");
  oauth_->set_account("replayed");
  const auto started =
      call("POST", "/integrations", caller, json::Object{{"auth_type", "oauth2"}, {"callback_url", kCallbackUrl}});
  const auto at_github = browser_->perform(http::Request{.url = std::string(data(started).at("url").as_string())});
  const std::string callback = at_github.header("Location").value_or("");
  EXPECT_EQ(browser_->perform(http::Request{.url = callback}).status, 307);
  EXPECT_EQ(browser_->perform(http::Request{.url = callback}).status, 400);
}

TEST_F(GithubPluginTest, CustomConfigurationIsRefused) {
  const auto refused = call("POST", "/integrations", new_caller("custom"),
                            json::Object{{"auth_type", "custom"}, {"configuration", json::Object{}}});
  EXPECT_EQ(refused.status, 501);
  EXPECT_NE(refused.body.find("Custom configuration not supported by this plugin"), std::string::npos);
}

TEST_F(GithubPluginTest, RemovalRevokesTheGrantFirstAndKeepsTheRecordWhenGitHubRefuses) {
  const TestCaller caller = new_caller("remover");
  (void)link(caller, "leaving");
  const std::string token = *stored(caller, "leaving")->auth_string;
  const std::string grant = "/applications/" + std::string(fakes::FakeGithub::kClientId) + "/grant";

  api_->fail_next("DELETE", grant, 500, "Server Error");
  const json::Value refused = data(call("DELETE", "/integrations/leaving", caller));
  EXPECT_EQ(refused.at("success"), json::Value(false));
  EXPECT_TRUE(stored(caller, "leaving"));
  EXPECT_FALSE(api_->is_revoked(token));

  EXPECT_EQ(data(call("DELETE", "/integrations/leaving", caller)).at("success"), json::Value(true));
  EXPECT_FALSE(stored(caller, "leaving"));
  EXPECT_TRUE(api_->is_revoked(token));

  // A grant GitHub no longer knows (404) is as good as revoked.
  (void)link(caller, "gone");
  api_->fail_next("DELETE", grant, 404, "Not Found");
  EXPECT_EQ(data(call("DELETE", "/integrations/gone", caller)).at("success"), json::Value(true));
  EXPECT_FALSE(stored(caller, "gone"));
}

TEST_F(GithubPluginTest, RevokingEveryIntegrationIsForMasterKeysAndKeepsWhatCouldNotBeRevoked) {
  const TestCaller client = new_caller("operator");
  const auto refused = call("POST", "/admin/revoke_integrations", client);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("you are not allowed to access this endpoint"), std::string::npos);

  // Start from an empty store: whatever other tests linked goes first.
  (void)call("POST", "/admin/revoke_integrations", testing::GithubServerTest::master());
  EXPECT_TRUE(server_->services().integrations().get_integrations_by_connector("github").empty());
  EXPECT_EQ(data(call("POST", "/admin/revoke_integrations", master())).at("result"),
            json::Value("no integrations found"));

  // Revoked in the store's order: the first refused (500), the second
  // revoked, the third unknown to GitHub (404).
  api_->add_token("gho_live", "live");
  const auto refused_grant = store_integration("refused", "gho_refused");
  api_->add_token("gho_refused", "refused");
  (void)store_integration("live", "gho_live");
  (void)store_integration("unknown", "gho_unknown");
  api_->fail_next("DELETE", "/applications/" + std::string(fakes::FakeGithub::kClientId) + "/grant", 500, "Boom");
  const json::Value answer = data(call("POST", "/admin/revoke_integrations", master()));
  EXPECT_EQ(answer.at("result"), json::Value("incomplete"));
  EXPECT_EQ(answer.at("revoked"), json::Value(2));
  ASSERT_EQ(answer.at("failed").as_array().size(), 1u);
  EXPECT_EQ(answer.at("failed").at(0).at("user_identifier"), json::Value("refused"));
  EXPECT_TRUE(api_->is_revoked("gho_live"));
  const auto left = server_->services().integrations().get_integrations_by_connector("github");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().id, refused_grant.id);

  // Once GitHub revokes it, nothing is left.
  EXPECT_EQ(data(call("POST", "/admin/revoke_integrations", master())).at("result"), json::Value("ok"));
  EXPECT_TRUE(server_->services().integrations().get_integrations_by_connector("github").empty());
}

// A record stored under another encryption key holds a token nobody here can
// read: it is kept and named, and the grants that can be revoked are.
TEST_F(GithubPluginTest, RevokingEveryIntegrationKeepsAndNamesTheRecordsTheKeyDoesNotOpen) {
  (void)call("POST", "/admin/revoke_integrations", master());
  api_->add_token("gho_readable", "readable");
  (void)store_integration("readable", "gho_readable");
  const TestCaller owner = new_caller("owner-rekeyed-" + host::crypto::random_uuid());
  {
    const auto database = host::store::Database::from_settings(host::ConfigService(
        {{"VESK_DATA_DIR", server_->services().config().get_string("VESK_DATA_DIR")}}, false));
    const host::crypto::EncryptionManager other_key(host::crypto::random_bytes(32));
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = owner.client_id;
    record.user_id = owner.user_id;
    record.connector = "github";
    record.user_identifier = "rekeyed";
    record.auth_string = "gho_rekeyed";
    (void)host::store::SqlIntegrationService(*database, other_key).create_integration(record);
  }

  const json::Value answer = data(call("POST", "/admin/revoke_integrations", master()));
  EXPECT_EQ(answer.at("result"), json::Value("incomplete")) << json::dump(answer);
  EXPECT_EQ(answer.at("revoked"), json::Value(1));
  ASSERT_EQ(answer.at("failed").as_array().size(), 1u) << json::dump(answer);
  const json::Value& kept = answer.at("failed").at(0);
  EXPECT_EQ(kept.at("user_identifier"), json::Value("rekeyed"));
  EXPECT_EQ(kept.at("user_id"), json::Value(owner.user_id));
  EXPECT_NE(std::string(kept.at("error").as_string()).find("VESK_ENCRYPTION_KEY"), std::string::npos);
  EXPECT_EQ(std::string(kept.at("error").as_string()).find("gho_rekeyed"), std::string::npos);
  EXPECT_TRUE(api_->is_revoked("gho_readable"));
  const auto left = server_->services().integrations().list_integrations_by_connector("github");
  EXPECT_TRUE(left.readable.empty());
  ASSERT_EQ(left.unreadable.size(), 1u);
  EXPECT_EQ(left.unreadable.front().user_identifier, "rekeyed");

  // Other tests start from a store without GitHub records.
  server_->services().integrations().delete_integration(owner.client_id, owner.user_id, "github", "rekeyed");
}

// The operator hangs up while the second of two grants is being revoked:
// the first is gone at GitHub, so its record goes too, whatever became of
// the request; the second, whose revocation was cut short, keeps its record.
TEST_F(GithubPluginTest, RecordsOfRevokedGrantsGoWhenTheOperatorHangsUpMidWay) {
  (void)call("POST", "/admin/revoke_integrations", master());
  api_->add_token("gho_first", "first");
  api_->add_token("gho_second", "second");
  (void)store_integration("first", "gho_first");
  const auto second = store_integration("second", "gho_second");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The gate stays with the shared fake after this test: it holds its own state.
  struct Gate {
    int fd;
    std::atomic<bool> hung_up{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  const auto gate = std::make_shared<Gate>();
  gate->fd = fd;
  api_->server().add_gate([gate](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.method == "DELETE" && r.body.find("gho_second") != std::string::npos && !gate->hung_up.exchange(true)) {
      ::close(gate->fd);
      std::unique_lock lock(gate->mutex);
      gate->changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return gate->released; });
    }
    return std::nullopt;
  });
  const std::string request = std::string("POST /connectors/github/admin/revoke_integrations HTTP/1.1\r\n") +
                              "Host: 127.0.0.1\r\nX-Api-Key: " + testing::kMasterKey + "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  auto left = [] { return server_->services().integrations().get_integrations_by_connector("github"); };
  EXPECT_TRUE(vesk::testing::comes_true([&] { return left().size() == 1; }, vesk::testing::kHangGuard))
      << "the first integration was never removed";
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  EXPECT_TRUE(gate->hung_up.load());
  EXPECT_TRUE(api_->is_revoked("gho_first"));
  const auto kept = left();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().id, second.id);
}

}  // namespace
}  // namespace vesk::github
