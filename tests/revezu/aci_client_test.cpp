// The ACI client against the fake platform: what each call sends, and how
// failures and answers of the wrong shape come back.

#include "revezu/services/aci_client.hpp"

#include "aci_env.hpp"
#include "fakes/fake_aci.hpp"
#include "fakes/fake_server.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vesk::revezu {
namespace {

using testing::kAciKey;

class AciClientTest : public ::testing::Test {
 protected:
  AciClientTest()
      : aci_(kAciKey),
        http_(http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", aci_.remap_entry()}}, false))),
        client_(*http_, kAciKey, "https://api.aci.dev/v1/") {
    aci_.add_app({"GITHUB", "Code hosting", "https://logo.example/gh.png", {"oauth2"}});
    aci_.add_app({"ARXIV", std::nullopt, std::nullopt, {"no_auth"}, false});
    aci_.add_function("GITHUB", json::Object{{"name", "GITHUB__STAR"}, {"description", "Star"},
                                             {"input_schema", json::Object{}}});
    aci_.add_function("ARXIV", json::Object{{"name", "ARXIV__SEARCH"}, {"description", "Search"},
                                            {"input_schema", json::Object{}}});
  }

  [[nodiscard]] fakes::RecordedRequest last_request() { return aci_.server().requests().back(); }

  fakes::FakeAci aci_;
  std::shared_ptr<http::Client> http_;
  AciClient client_;
};

TEST_F(AciClientTest, CallsCarryTheKeyAndTheirParameters) {
  EXPECT_EQ(client_.search_functions(std::vector<std::string>{"GITHUB"}).size(), 1U);
  auto request = last_request();
  EXPECT_EQ(request.header("X-API-KEY"), kAciKey);
  EXPECT_EQ(request.path, "/v1/functions/search");
  EXPECT_EQ(request.query, (fakes::Pairs{{"app_names", "GITHUB"}, {"format", "anthropic"}}));
  EXPECT_EQ(client_.search_functions(std::nullopt).size(), 2U);

  const std::string id = aci_.add_linked_account("GITHUB", "jdoe-ABCD-1b4e28ba", "tok");
  const AciExecution run = client_.execute_function("GITHUB__STAR", json::Object{{"repo", "x"}}, "jdoe-ABCD-1b4e28ba");
  request = last_request();
  EXPECT_EQ(request.path, "/v1/functions/GITHUB__STAR/execute");
  EXPECT_EQ(request.json(),
            json::parse(R"({"function_input": {"repo": "x"}, "linked_account_owner_id": "jdoe-ABCD-1b4e28ba"})"));
  EXPECT_TRUE(run.success);
  EXPECT_EQ(run.data, json::parse(R"({"function": "GITHUB__STAR", "input": {"repo": "x"}})"));
  (void)client_.execute_function("GITHUB__STAR", std::nullopt, "jdoe-ABCD-1b4e28ba");
  EXPECT_EQ(last_request().json().at("function_input"), json::Object{});

  EXPECT_EQ(client_.list_linked_accounts("jdoe-ABCD-1b4e28ba", "GITHUB").size(), 1U);
  EXPECT_EQ(last_request().query,
            (fakes::Pairs{{"app_name", "GITHUB"}, {"linked_account_owner_id", "jdoe-ABCD-1b4e28ba"}}));
  EXPECT_EQ(client_.list_linked_accounts("jdoe-ABCD-1b4e28ba", std::nullopt).size(), 1U);
  EXPECT_FALSE(last_request().query_param("app_name"));
  EXPECT_EQ(client_.get_linked_account(id).at("security_credentials"), json::parse(R"({"access_token": "tok"})"));

  const std::string url = client_.link_oauth2("GITHUB", "owner-1", "https://back.example/cb?state=s 1");
  EXPECT_TRUE(url.starts_with("https://api.aci.dev/authorize/")) << url;
  EXPECT_EQ(last_request().query_param("after_oauth2_link_redirect_url"), "https://back.example/cb?state=s 1");
  client_.link_no_auth("ARXIV", "owner-2", std::chrono::seconds(15));
  EXPECT_EQ(last_request().json(), json::parse(R"({"app_name": "ARXIV", "linked_account_owner_id": "owner-2"})"));
  client_.delete_linked_account(id);
  EXPECT_EQ(last_request().method, "DELETE");
  EXPECT_EQ(last_request().path, "/v1/linked-accounts/" + id);

  EXPECT_EQ(client_.get_app("GITHUB").at("logo"), json::Value("https://logo.example/gh.png"));
  EXPECT_EQ(json::Value(client_.list_app_configurations()), json::parse(R"([{"app_name": "GITHUB", "enabled": true}])"));
}

TEST_F(AciClientTest, CallerTextStaysInsideItsPathSegment) {
  EXPECT_THROW((void)client_.get_app("GITHUB/../x?y"), AciError);
  EXPECT_EQ(last_request().target, "/v1/apps/GITHUB%2F..%2Fx%3Fy");
}

TEST_F(AciClientTest, FailuresBecomeAciErrorsWithoutTheKey) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    int upstream_status;
    const char* message;
  };
  const Case kCases[] = {
      {"refusal", fakes::Reply::json(json::Object{{"message", "Quota exceeded"}}, 429), 429,
       "ACI answered 429 to GET /apps/GITHUB: Quota exceeded"},
      {"detail", fakes::Reply::json(json::Object{{"detail", "App not found"}}, 404), 404,
       "ACI answered 404 to GET /apps/GITHUB: App not found"},
      {"no json", fakes::Reply::text("<html>bad gateway</html>", 502), 502, "ACI answered 502 to GET /apps/GITHUB"},
      {"2xx text", fakes::Reply::text("", 200), 200, "ACI answered GET /apps/GITHUB with a body that is not JSON"},
      {"wrong shape", fakes::Reply::json(json::Array{}, 200), 200, "ACI answered an app read with something other than an object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    aci_.server().on("GET", "/v1/apps/GITHUB", c.reply);
    try {
      (void)client_.get_app("GITHUB");
      ADD_FAILURE() << "no error";
    } catch (const AciError& e) {
      EXPECT_EQ(e.status_code(), 502);
      EXPECT_EQ(e.upstream_status(), c.upstream_status);
      EXPECT_TRUE(e.request_sent());
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(std::string(e.what()).find(kAciKey), std::string::npos);
    }
  }
  aci_.set_down(true);
  EXPECT_THROW((void)client_.list_linked_accounts("owner", std::nullopt), AciError);
  aci_.set_down(false);
  aci_.server().on("GET", "/v1/linked-accounts", fakes::Reply::json(json::Object{{"items", json::Array{}}}));
  EXPECT_THROW((void)client_.list_linked_accounts("owner", std::nullopt), AciError);

  // Nobody listening: nothing went out, so ACI did nothing.
  AciClient nowhere(*http_, kAciKey, "http://127.0.0.1:1/v1");
  try {
    (void)nowhere.list_app_configurations();
    ADD_FAILURE() << "no error";
  } catch (const AciError& e) {
    EXPECT_EQ(e.upstream_status(), 0);
    EXPECT_FALSE(e.request_sent()) << e.what();
  }
}

}  // namespace
}  // namespace vesk::revezu
