// Renewals Google's token endpoint answers strangely or not at all, end to end
// with a short request time: whose fault each is decides the status, the
// caller is answered before its own time runs out, and the link stays.

#include "google/credentials/auth_string.hpp"
#include "google/plugin.hpp"
#include "google_server.hpp"
#include "fakes/comes_true.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_service.hpp"

#include <gtest/gtest.h>

namespace vesk::google::testing {
namespace {

GoogleServer& short_request_server() {
  static GoogleServer instance([](server::PluginList& plugins) { add_google_plugin(plugins); },
                               // The caller's time, short so the test need not wait long for it.
                               {{"VESK_REQUEST_TIMEOUT_SECONDS", "3"}});
  return instance;
}

bool renewal_under_way() {
  for (const auto& step : host::runtime::detached_steps_under_way()) {
    if (step.what == "exchanging and storing a refreshed token") return true;
  }
  return false;
}

TEST(GoogleTokenEndpointAnswersTest, EachStrangeAnswerIsBlamedOnWhoseFaultItIsAndKeepsTheLink) {
  auto& server = short_request_server();
  auto& google = server.google();
  struct Case {
    const char* name;
    std::function<void()> at_google;  // what Google does with the next renewal
    int status;
    const char* detail_part;
    bool retry_after;
  };
  const Case cases[] = {
      {"a page of HTML where the token answer belongs",
       [&] {
         google.server().answer_next(fakes::google_refresh_request,
                                     fakes::Reply{200, {}, "<html><body>Error 502</body></html>", "text/html"});
       },
       502, "the token endpoint answered with text that is not JSON", true},
      {"our own OAuth client refused",
       [&] {
         google.server().answer_next(
             fakes::google_refresh_request,
             fakes::Reply::json(json::Object{{"error", "invalid_client"}, {"error_description", "Unauthorized"}}, 401));
       },
       500, "check the settings GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET", false},
      {"no answer in the caller's time", [&] { google.hold_next_refresh(); }, 503, "try again", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = server.new_caller("strange-" + std::to_string(++round));
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = caller.client_id;
    record.user_id = caller.user_id;
    record.connector = "google";
    record.user_identifier = "ada@example.com";
    record.auth_string = credentials::write_auth_string(google.issue_access_token("ada@example.com"),
                                                        google.issue_refresh_token("ada@example.com"),
                                                        std::chrono::system_clock::now() - std::chrono::hours(1));
    record.selected = true;
    (void)server.services().integrations().create_integration(record);
    c.at_google();

    const auto answer = server.call("POST", "google", "/userinfo", &caller);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.detail_part), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(google.client_secret()), std::string::npos) << "the secret was shown";
    EXPECT_EQ(answer.header("Retry-After").has_value(), c.retry_after) << answer.body;
    if (c.status == 503) {
      EXPECT_TRUE(renewal_under_way()) << "the caller waited for Google's answer to the end";
      // Google answers the held renewal once the caller has been answered
      // (for good: the fake holds nothing after this, so this case is last).
      google.server().release();
    }
    EXPECT_TRUE(vesk::testing::comes_true([] { return !renewal_under_way(); }));
    const auto kept = server.services().integrations().get_integration(caller.client_id, caller.user_id, "google",
                                                                       "ada@example.com");
    EXPECT_TRUE(kept) << "the link was dropped";
    EXPECT_EQ(server.call("POST", "google", "/userinfo", &caller).status, 200) << "once Google answers as it should";
  }
}

}  // namespace
}  // namespace vesk::google::testing
