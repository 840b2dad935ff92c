// A renewal the HR service answers late, end to end: the real server with a
// short request time, the service holding the renewal. The service rotates
// the refresh token whenever it answers; the caller is answered before its
// own time runs out, and what the service answered later is still stored, so
// the link keeps working.

#include "fakes/fake_ruvika.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "host/config_service.hpp"
#include "fakes/comes_true.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "ruvika/credentials/auth.hpp"
#include "ruvika/plugin.hpp"
#include "server/host_services.hpp"
#include "fakes/test_http_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vesk::ruvika {
namespace {

class RuvikaLateRenewalTest : public ::testing::Test {
 protected:
  struct Caller {
    std::string api_key;
    std::string token;
    std::string client_id;
    std::string user_id;
  };

  RuvikaLateRenewalTest()
      : fake_("hr-client", "hr-secret"),
        remap_("api.ruvika.com=" + fake_.base_url() + ",auth.ruvika.com=" + fake_.base_url()) {}

  // The server, a caller's time `seconds` long: short, so the test need not
  // wait long for it; and a browser aimed at it.
  void serve(int seconds) {
    server_.reset();
    server_.emplace("ruvika-late",
                    std::map<std::string, std::string>{{"VESK_UPSTREAM_REMAP", remap_},
                                                       {"VESK_API_URL", "https://connectors.example.test"},
                                                       {"RUVIKA_CLIENT_ID", "hr-client"},
                                                       {"RUVIKA_CLIENT_SECRET", "hr-secret"},
                                                       {"VESK_REQUEST_TIMEOUT_SECONDS", std::to_string(seconds)}},
                    [](server::PluginList& plugins) { add_ruvika_plugin(plugins); });
    browser_ = vesk::fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP",
          remap_ + ",connectors.example.test=http://127.0.0.1:" + std::to_string(server_->port())}},
        false));
  }

  // A caller who linked an HR account through the plugin, as a browser does;
  // none when the caller's time ran out on the way.
  std::optional<Caller> linked_caller() {
    auto& services = server_->services();
    const auto created = services.create_client_service().create_client("late", false);
    const auto user = services.create_user_service().create_user(created.api_key, "late-user");
    const Caller caller{created.api_key, services.create_token_service().create_token(user).token,
                        created.client.id, user.id};
    fake_.set_account("acme", json::parse(R"({"id": "u-1", "email": "bo@example.com", "username": "bo",
        "roles": []})").as_object());
    const auto started = call("/integrations", caller,
                              json::Object{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.test/"}});
    if (started.status == 504) return std::nullopt;
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string authorization_url(started.json().at("data").at("url").as_string());
    const auto at_service = browser_->perform(http::Request{.url = authorization_url});
    const auto back = browser_->perform(http::Request{.url = at_service.header("Location").value_or("")});
    if (back.status == 504) return std::nullopt;
    EXPECT_EQ(back.status, 307) << back.body;
    return caller;
  }

  http::Response call(const std::string& path, const Caller& caller, std::optional<json::Value> body = std::nullopt) {
    http::Request request;
    request.method = "POST";
    request.url = "https://connectors.example.test/connectors/ruvika" + path;
    request.headers.add("X-Api-Key", caller.api_key);
    request.headers.add("Authorization", "Bearer " + caller.token);
    if (body) request.body = http::JsonBody{std::move(*body)};
    request.timeout = vesk::testing::kHangGuard;
    return browser_->perform(request);
  }

  [[nodiscard]] std::string stored_refresh_token(const Caller& caller) {
    const auto records = server_->services().integrations().get_integrations(caller.client_id, caller.user_id, "ruvika");
    if (records.empty()) return "";
    const auto data = credentials::read_auth_string(records.front().auth_string);
    return std::string(data.at("refresh_token").as_string());
  }

  static bool renewal_under_way() {
    for (const auto& step : host::runtime::detached_steps_under_way()) {
      if (step.what == "exchanging and storing a refreshed token") return true;
    }
    return false;
  }

  fakes::FakeRuvika fake_;
  std::string remap_;
  std::optional<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> browser_;
};

TEST_F(RuvikaLateRenewalTest, ARotationAnsweredAfterTheCallersTimeIsStoredAndTheLinkKeepsWorking) {
  // The caller's time runs from each request's arrival, before its key and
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
    const auto linked = linked_caller();
    if (!linked) continue;
    caller = *linked;
    spent = stored_refresh_token(caller);
    ASSERT_FALSE(spent.empty());
    fake_.expire_access_tokens();
    fake_.hold_refreshes(true);
    answered = call("/userinfo", caller);
    renewal_began = renewal_under_way();
    if (!renewal_began) fake_.hold_refreshes(false);
  }
  ASSERT_TRUE(renewal_began) << "no try's renewal began within the caller's time";
  EXPECT_EQ(answered.status, 503) << answered.body;
  EXPECT_TRUE(answered.header("Retry-After")) << "the caller is told when to try again";
  EXPECT_TRUE(renewal_under_way()) << "the caller was answered only once the renewal had given the service up";

  // The service answers now, long after the caller was answered, and spends the old refresh token.
  fake_.hold_refreshes(false);
  fake_.server().release();
  EXPECT_TRUE(vesk::testing::comes_true([&] { return stored_refresh_token(caller) != spent; }))
      << "the tokens the service rotated were never stored";

  const auto later = call("/userinfo", caller);
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(fake_.refreshes(), 1u);
  EXPECT_EQ(fake_.refused_refreshes(), 0u) << "the spent refresh token was presented again";
}

}  // namespace
}  // namespace vesk::ruvika
