// Renewals Google's token endpoint answers strangely or not at all, end to
// end: whose fault each is decides the status, a caller Google keeps waiting
// is answered once its own time runs out, and the link stays.

#include "google/credentials/auth_string.hpp"
#include "google/plugin.hpp"
#include "google_server.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace vesk::google::testing {
namespace {

using namespace std::chrono_literals;

// A server of its own whose callers have `time` each.
std::unique_ptr<GoogleServer> server_with_caller_time(std::chrono::seconds time) {
  return std::make_unique<GoogleServer>([](server::PluginList& plugins) { add_google_plugin(plugins); },
                                        std::map<std::string, std::string>{
                                            {"VESK_REQUEST_TIMEOUT_SECONDS", std::to_string(time.count())}});
}

bool renewal_under_way() {
  for (const auto& step : host::runtime::detached_steps_under_way()) {
    if (step.what == "exchanging and storing a refreshed token") return true;
  }
  return false;
}

// A caller of its own, linked to Ada's account by a token whose hour is
// over: its next call renews it first.
Caller caller_due_for_renewal(GoogleServer& server, const std::string& name) {
  auto& google = server.google();
  const Caller caller = server.new_caller(name);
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
  return caller;
}

// Once the renewal is over, the caller's link is still there and serves it.
void expect_link_kept(GoogleServer& server, const Caller& caller) {
  EXPECT_TRUE(vesk::testing::comes_true([] { return !renewal_under_way(); }));
  const auto kept = server.services().integrations().get_integration(caller.client_id, caller.user_id, "google",
                                                                     "ada@example.com");
  EXPECT_TRUE(kept) << "the link was dropped";
  EXPECT_EQ(server.call("POST", "google", "/userinfo", &caller).status, 200) << "once Google answers as it should";
}

// Google answers at once, strangely; the caller's time (minutes) never
// comes into it.
TEST(GoogleTokenEndpointAnswersTest, EachStrangeAnswerIsBlamedOnWhoseFaultItIsAndKeepsTheLink) {
  const auto server =
      server_with_caller_time(std::chrono::duration_cast<std::chrono::seconds>(vesk::testing::kHangGuard));
  auto& google = server->google();
  struct Case {
    const char* name;
    fakes::Reply at_google;  // Google's answer to the next renewal
    int status;
    const char* detail_part;
    bool retry_after;
  };
  const Case cases[] = {
      {"a page of HTML where the token answer belongs",
       fakes::Reply{200, {}, "<html><body>Error 502</body></html>", "text/html"}, 502,
       "the token endpoint answered with text that is not JSON", true},
      {"our own OAuth client refused",
       fakes::Reply::json(json::Object{{"error", "invalid_client"}, {"error_description", "Unauthorized"}}, 401), 500,
       "check the settings GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = caller_due_for_renewal(*server, "strange-" + std::to_string(++round));
    google.server().answer_next(fakes::google_refresh_request, c.at_google);

    const auto answer = server->call("POST", "google", "/userinfo", &caller);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.detail_part), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(google.client_secret()), std::string::npos) << "the secret was shown";
    EXPECT_EQ(answer.header("Retry-After").has_value(), c.retry_after) << answer.body;
    expect_link_kept(*server, caller);
  }
}

TEST(GoogleTokenEndpointAnswersTest, NoAnswerInTheCallersTimeIsTryAgainAndKeepsTheLink) {
  // The caller's time is short, so the test need not wait long for it. It
  // runs from the request's arrival, before the caller's key and link are
  // read, which a busy machine may take longer than any time set here: a
  // try whose time ran out before the renewal reached Google proves nothing,
  // and is made again with twice the time, on a server of its own. Load
  // costs tries, never the outcome.
  for (auto time = 3s; time <= 192s; time *= 2) {
    SCOPED_TRACE(time.count());
    const auto server = server_with_caller_time(time);
    auto& google = server->google();
    const Caller caller = caller_due_for_renewal(*server, "held");
    google.hold_next_refresh();

    const auto answer = server->call("POST", "google", "/userinfo", &caller);
    const auto at_google = google.server().requests();
    const bool reached_google = std::ranges::any_of(at_google, fakes::google_refresh_request);
    if (reached_google) {
      EXPECT_EQ(answer.status, 503) << answer.body;
      EXPECT_NE(answer.body.find("try again"), std::string::npos) << answer.body;
      EXPECT_EQ(answer.body.find(google.client_secret()), std::string::npos) << "the secret was shown";
      EXPECT_TRUE(answer.header("Retry-After")) << answer.body;
      EXPECT_TRUE(renewal_under_way()) << "the caller waited for Google's answer to the end";
    }
    // Google answers the held renewal once the caller has been answered
    // (for good: the fake holds nothing after this).
    google.server().release();
    if (reached_google) {
      expect_link_kept(*server, caller);
      return;
    }
    // A renewal that began late ends before the next try's server looks for its own.
    EXPECT_TRUE(vesk::testing::comes_true([] { return !renewal_under_way(); }));
  }
  ADD_FAILURE() << "no try's renewal reached Google within the caller's time";
}

}  // namespace
}  // namespace vesk::google::testing
