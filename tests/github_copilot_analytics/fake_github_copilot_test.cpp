// The fake Copilot billing endpoints refuse what GitHub refuses, so that a
// test through them fails where GitHub would: each request below is one
// GitHub turns away, sent by a client that adds nothing of its own (no
// User-Agent).

#include "fakes/fake_github_copilot.hpp"
#include "fakes/github_front_door.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::fakes {
namespace {

constexpr const char* kToken = "ghp_fake_copilot";
constexpr const char* kAgent = "vesk-connectors/1.0.0";

TEST(FakeGithubCopilotRefusals, RequestsGithubRefusesAreRefused) {
  FakeGithubCopilot github(kToken);
  github.add_organization("acme", {"ana"});
  http::CurlClient bare(http::UpstreamRemap::parse(github.remap_entry()), "");

  const http::Headers good{{"Authorization", std::string("Bearer ") + kToken},
                           {"X-GitHub-Api-Version", "2022-11-28"},
                           {"User-Agent", kAgent}};
  const auto with = [&](const std::string& name, const std::string& value) {
    http::Headers headers = good;
    headers.set(name, value);
    return headers;
  };
  const auto without = [&](const std::string& name) {
    http::Headers headers = good;
    headers.remove(name);
    return headers;
  };
  const std::string seats = "/orgs/acme/copilot/billing/seats";
  const std::string selected = "/orgs/acme/copilot/billing/selected_users";
  const json::Value ana = json::Object{{"selected_usernames", json::Array{"ana"}}};
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    http::Headers headers;
    json::Value body;  // null: none
    int status;
    std::string says;
  };
  const Case kCases[]{
      {"no User-Agent on the seat list", "GET", seats, without("User-Agent"), nullptr, 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"no User-Agent on a seat change", "POST", selected, without("User-Agent"), ana, 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"an empty User-Agent", "DELETE", selected, with("User-Agent", ""), ana, 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"no token", "GET", seats, without("Authorization"), nullptr, 401, "Bad credentials"},
      {"another token", "GET", seats, with("Authorization", "Bearer ghp_other"), nullptr, 401, "Bad credentials"},
      {"an unknown API version", "GET", seats, with("X-GitHub-Api-Version", "2020-01-01"), nullptr, 400,
       "API version"},
      {"a media type that is not GitHub's", "GET", seats, with("Accept", "text/html"), nullptr, 415, "Accept"},
      {"an unknown organisation", "GET", "/orgs/umbrella/copilot/billing/seats", good, nullptr, 404, "Not Found"},
      {"a page that is no number", "GET", seats + "?page=two", good, nullptr, 422, "integers"},
      {"a body without the names", "POST", selected, good, json::Object{}, 422, "selected_usernames"},
      {"a name outside the organisation", "POST", selected, good,
       json::Object{{"selected_usernames", json::Array{"zed"}}}, 422, "not a member"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request request{.method = c.method, .url = "https://api.github.com" + c.path, .headers = c.headers};
    if (!c.body.is_null()) request.body = http::JsonBody{c.body};
    const http::Response response = bare.perform(request);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_NE(response.body.find(c.says), std::string::npos) << response.body;
  }
  EXPECT_TRUE(github.seats("acme").empty()) << "a refused change changed nothing";

  EXPECT_EQ(bare.perform({.url = "https://api.github.com" + seats, .headers = good}).status, 200);
}

}  // namespace
}  // namespace vesk::fakes
