// The Copilot API service against the fake GitHub billing endpoints: what each
// call sends, and how GitHub's refusals come back.

#include "github_copilot_analytics/services/github_copilot_api.hpp"

#include "credentials/bearer.hpp"
#include "fakes/fake_github_copilot.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/json_call.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace vesk::github_copilot_analytics::services {
namespace {

using Names = std::vector<std::string>;

constexpr const char* kToken = "ghp_seatmanager";

class GithubCopilotApiTest : public ::testing::Test {
 protected:
  GithubCopilotApiTest()
      : github_(kToken),
        http_(http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", github_.remap_entry()}}, false))),
        credential_(kToken),
        service_(credential_, *http_) {
    github_.add_organization("acme", {"ana", "bo", "cy"});
  }

  [[nodiscard]] fakes::RecordedRequest last_request() { return github_.server().requests().back(); }

  fakes::FakeGithubCopilot github_;
  std::shared_ptr<http::Client> http_;
  credentials::BearerTokenAuthentication credential_;
  GithubCopilotApiService service_;
};

TEST_F(GithubCopilotApiTest, AddAndRemoveSendTheSameBodyToTheSamePath) {
  EXPECT_EQ(service_.add_users_to_copilot("acme", {"ana", "bo", "ana"}), json::parse(R"({"seats_created": 2})"));
  auto request = last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/orgs/acme/copilot/billing/selected_users");
  EXPECT_EQ(request.body, R"({"selected_usernames":["ana","bo","ana"]})");
  EXPECT_EQ(github_.seats("acme"), (Names{"ana", "bo"}));

  EXPECT_EQ(service_.remove_users_from_copilot("acme", {"bo"}), json::parse(R"({"seats_cancelled": 1})"));
  request = last_request();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/orgs/acme/copilot/billing/selected_users");
  EXPECT_EQ(request.body, R"({"selected_usernames":["bo"]})");
  EXPECT_EQ(github_.seats("acme"), (Names{"ana"}));

  (void)service_.add_users_to_copilot("acme", {});
  EXPECT_EQ(last_request().body, R"({"selected_usernames":[]})");
}

TEST_F(GithubCopilotApiTest, EveryRequestCarriesTheThreeGithubHeaders) {
  (void)service_.get_copilot_seats("acme", std::nullopt, std::nullopt);
  const auto request = last_request();
  EXPECT_EQ(request.header("Authorization"), "Bearer ghp_seatmanager");
  EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(request.header("X-GitHub-Api-Version"), "2022-11-28");
  const http::Headers headers = service_.get_headers();
  EXPECT_EQ(headers.size(), 3U);
}

TEST_F(GithubCopilotApiTest, SeatQueryCarriesOnlyThePresentValues) {
  (void)service_.add_users_to_copilot("acme", {"ana", "bo", "cy"});
  struct Case {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> per_page;
    const char* target;
    std::size_t seats;
  };
  const Case kCases[]{
      {std::nullopt, std::nullopt, "/orgs/acme/copilot/billing/seats", 3},
      {std::nullopt, 2, "/orgs/acme/copilot/billing/seats?per_page=2", 2},
      {2, 2, "/orgs/acme/copilot/billing/seats?page=2&per_page=2", 1},
      {0, std::nullopt, "/orgs/acme/copilot/billing/seats?page=0", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const json::Value answer = service_.get_copilot_seats("acme", c.page, c.per_page);
    EXPECT_EQ(last_request().target, c.target);
    EXPECT_TRUE(last_request().body.empty());
    EXPECT_EQ(answer.at("total_seats"), 3);
    EXPECT_EQ(answer.at("seats").as_array().size(), c.seats);
  }
}

TEST_F(GithubCopilotApiTest, TheOrganisationIsOnePercentEncodedSegment) {
  github_.add_organization("a/b c", {"ana"});
  EXPECT_EQ(service_.add_users_to_copilot("a/b c", {"ana"}), json::parse(R"({"seats_created": 1})"));
  EXPECT_EQ(last_request().target, "/orgs/a%2Fb%20c/copilot/billing/selected_users");
  // A name that would climb out of the path stays a segment of its own.
  EXPECT_EQ(GithubCopilotApiService::billing_path("..", "seats"), "/orgs/%2E%2E/copilot/billing/seats");
  EXPECT_THROW((void)service_.get_copilot_seats("..", std::nullopt, std::nullopt), http::StatusError);
}

TEST_F(GithubCopilotApiTest, OnlyUpperCaseGetPostAndDeleteAreRequests) {
  for (const char* method : {"get", "PUT", "PATCH", ""}) {
    SCOPED_TRACE(method);
    try {
      (void)service_.build_request(method, "/orgs/acme/copilot/billing/seats");
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported HTTP method: ") + method);
    }
  }
  // A POST without a payload has no body.
  const http::Request request = service_.build_request("POST", "/x");
  EXPECT_TRUE(std::holds_alternative<http::NoBody>(request.body));
}

TEST_F(GithubCopilotApiTest, GithubRefusalsKeepTheirStatusAndMessage) {
  struct Case {
    const char* name;
    const char* token;
    const char* organization;
    Names users;
    int status;
    const char* message;
  };
  const Case kCases[]{
      {"bad token", "ghp_other", "acme", {"ana"}, 401,
       "GitHub API answered 401 to POST /orgs/acme/copilot/billing/selected_users: Bad credentials"},
      {"unknown organisation", kToken, "umbrella", {"ana"}, 404,
       "GitHub API answered 404 to POST /orgs/umbrella/copilot/billing/selected_users: Not Found"},
      {"not a member", kToken, "acme", {"zed"}, 422,
       "GitHub API answered 422 to POST /orgs/acme/copilot/billing/selected_users: User zed is not a member of the "
       "organization"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const credentials::BearerTokenAuthentication credential(c.token);
    try {
      (void)GithubCopilotApiService(credential, *http_).add_users_to_copilot(c.organization, c.users);
      ADD_FAILURE() << "no error";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  github_.server().on_regex("GET", "/orgs/acme/copilot/billing/seats", [](const fakes::RecordedRequest&) {
    return fakes::Reply::text("", 200);
  });
  EXPECT_THROW((void)service_.get_copilot_seats("acme", std::nullopt, std::nullopt), http::ServiceError);
}

}  // namespace
}  // namespace vesk::github_copilot_analytics::services
