// A renewal X answers late, end to end: the real server with a short request
// time, X holding the renewal. X rotates the refresh token whenever it
// answers; the caller is answered before its own time runs out, and what X
// answered later is still stored, so the link keeps working.

#include "fakes/fake_x.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "host/config_service.hpp"
#include "fakes/comes_true.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "server/host_services.hpp"
#include "twitter/plugin.hpp"
#include "twitter/x_env.hpp"
#include "fakes/test_http_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vesk::twitter {
namespace {

class XLateRenewalTest : public ::testing::Test {
 protected:
  struct Caller {
    std::string api_key;
    std::string token;
  };

  XLateRenewalTest()
      : x_(testing::kClientId, testing::kClientSecret),
        http_(vesk::fakes::test_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", x_.remap()}}, false))) {
    testing::add_conversation(x_);
    settings_.client_id = testing::kClientId;
    settings_.client_secret = testing::kClientSecret;
  }

  // The server, a caller's time `seconds` long: short, so the test need not
  // wait long for it.
  void serve(int seconds) {
    server_.reset();
    server_.emplace("twitter-late",
                    std::map<std::string, std::string>{
                        {"VESK_UPSTREAM_REMAP", x_.remap()},
                        {"VESK_API_URL", "https://connectors.example.test"},
                        {"TWITTER_CLIENT_ID", testing::kClientId},
                        {"TWITTER_CLIENT_SECRET", testing::kClientSecret},
                        {"VESK_REQUEST_TIMEOUT_SECONDS", std::to_string(seconds)}},
                    [](server::PluginList& plugins) { add_twitter_plugin(plugins); });
  }

  // A caller whose X integration holds tokens whose access token has expired.
  Caller caller_with_expired_token() {
    auto& services = server_->services();
    const auto created = services.create_client_service().create_client("late", false);
    const auto user = services.create_user_service().create_user(created.api_key, "late-user");
    const credentials::TokenRecord tokens = testing::authorize_at(x_, *http_, settings_);
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = created.client.id;
    record.user_id = user.id;
    record.connector = "twitter";
    record.user_identifier = "ada";
    json::Object expired = tokens.record;
    expired["expires_at"] = "2000-01-01T00:00:00Z";
    record.auth_string = json::dump_python(expired);
    record.auth_scopes = tokens.scopes;
    record_ = services.integrations().create_integration(record);
    return {created.api_key, services.create_token_service().create_token(user).token};
  }

  [[nodiscard]] std::string stored_refresh_token() {
    const auto record = server_->services().integrations().get_integration(record_.client_id, record_.user_id,
                                                                          "twitter", "ada");
    return record ? std::string(json::parse(*record->auth_string).at("refresh_token").as_string()) : "";
  }

  http::Response look_up_ada(const Caller& caller) {
    http::Request request;
    request.method = "POST";
    request.url = server_->url("/connectors/twitter/get-users");
    request.headers.add("X-Api-Key", caller.api_key);
    request.headers.add("Authorization", "Bearer " + caller.token);
    request.body = http::JsonBody{json::Object{{"username", "ada"}}};
    request.timeout = vesk::testing::kHangGuard;
    return http_->perform(request);
  }

  static bool renewal_under_way() {
    for (const auto& step : host::runtime::detached_steps_under_way()) {
      if (step.what == "exchanging and storing a refreshed token") return true;
    }
    return false;
  }

  fakes::FakeX x_;
  std::optional<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> http_;
  credentials::TwitterSettings settings_;
  host::store::ThirdPartyIntegrationAuth record_;
};

TEST_F(XLateRenewalTest, ARotationXAnswersAfterTheCallersTimeIsStoredAndTheLinkKeepsWorking) {
  // The caller's time runs from its request's arrival, before its key and
  // its link are read, which a busy machine may take longer than any time
  // set here: a try whose time ran out before the renewal began proves
  // nothing, and is made again with twice the time, on a server of its own.
  // Load costs tries, never the outcome.
  Caller caller;
  std::string spent;
  http::Response answered;
  bool renewal_began = false;
  for (int seconds = 3; !renewal_began && seconds <= 192; seconds *= 2) {
    SCOPED_TRACE(seconds);
    serve(seconds);
    caller = caller_with_expired_token();
    spent = stored_refresh_token();
    x_.hold_refreshes(true);
    answered = look_up_ada(caller);
    renewal_began = renewal_under_way() || x_.refreshes() > 0;
    if (!renewal_began) x_.hold_refreshes(false);
  }
  ASSERT_TRUE(renewal_began) << "no try's renewal began within the caller's time";
  EXPECT_EQ(answered.status, 503) << answered.body;
  EXPECT_TRUE(answered.header("Retry-After")) << "the caller is told when to try again";
  EXPECT_TRUE(renewal_under_way()) << "the caller was answered only once the renewal had given X up";

  // X answers now, long after the caller was answered, and spends the old refresh token.
  x_.hold_refreshes(false);
  EXPECT_TRUE(vesk::testing::comes_true([&] { return stored_refresh_token() != spent; }))
      << "the tokens X rotated were never stored";

  const auto later = look_up_ada(caller);
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(x_.refreshes(), 1u);
  EXPECT_EQ(x_.refused_refreshes(), 0u) << "the spent refresh token was presented again";
}

}  // namespace
}  // namespace vesk::twitter
