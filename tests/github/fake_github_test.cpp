// The fake GitHub refuses what GitHub refuses, so that a test through it fails
// where the real service would: each request below is one GitHub turns away,
// sent by a client that adds nothing of its own (no User-Agent).

#include "fakes/fake_github.hpp"
#include "fakes/fake_github_listings.hpp"
#include "fakes/fake_github_oauth.hpp"
#include "fakes/github_front_door.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::fakes {
namespace {

constexpr const char* kToken = "gho_ada";
constexpr const char* kAgent = "vesk-connectors/1.0.0";

class FakeGithubRefusals : public ::testing::Test {
 protected:
  FakeGithubRefusals() : listings(github), oauth(github), bare(http::UpstreamRemap::parse(oauth.remap()), "") {
    github.add_token(kToken, "ada");
    github.add_organization("octo", "O_octo");
    github.add_repository("octo", "api");
    github.seed_list("/repos/octo/api/commits", json::Array{json::Object{{"sha", "abc"}}});
    github.seed_object("GET", "/repos/octo/api/languages", json::Object{{"C", 1}});
    listings.seed_issues("octo/api", json::Array{});
  }

  FakeGithub github;
  FakeGithubListings listings;
  FakeGithubOAuth oauth;
  http::CurlClient bare;  // sends only the headers a request names
};

TEST_F(FakeGithubRefusals, RequestsGithubRefusesAreRefused) {
  const std::string bearer = std::string("Bearer ") + kToken;
  const http::Headers good{{"Authorization", bearer}, {"User-Agent", kAgent}};
  const auto with = [&](http::Headers extra) {
    http::Headers headers = good;
    for (const auto& [name, value] : extra) headers.set(name, value);
    return headers;
  };
  const auto without_agent = [&] {
    http::Headers headers = good;
    headers.remove("User-Agent");
    return headers;
  };
  struct Case {
    const char* name;
    std::string method;
    std::string path;  // on api.github.com, or a whole URL
    http::Headers headers;
    int status;
    std::string says;
  };
  const std::string kGraphql = "/graphql";
  const Case kCases[]{
      // Every route, the ones tests add included, is behind the User-Agent check.
      {"no User-Agent on a repository", "GET", "/repos/octo/api", without_agent(), 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"no User-Agent on a seeded listing", "GET", "/repos/octo/api/commits", without_agent(), 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"no User-Agent on a seeded object", "GET", "/repos/octo/api/languages", without_agent(), 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"no User-Agent on an issue listing", "GET", "/repos/octo/api/issues", without_agent(), 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"no User-Agent on the signed-in user", "GET", "/user", without_agent(), 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"no User-Agent on GraphQL", "POST", kGraphql, without_agent(), 403, std::string(kGithubMissingUserAgentMessage)},
      {"no User-Agent on a grant deletion", "DELETE", "/applications/Iv1.fakeclient/grant", without_agent(), 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"an empty User-Agent", "GET", "/repos/octo/api", with({{"User-Agent", ""}}), 403,
       std::string(kGithubMissingUserAgentMessage)},
      {"no token", "GET", "/repos/octo/api", http::Headers{{"User-Agent", kAgent}}, 401, "Bad credentials"},
      {"an unknown token", "GET", "/repos/octo/api", with({{"Authorization", "Bearer gho_nobody"}}), 401,
       "Bad credentials"},
      {"an unknown API version", "GET", "/repos/octo/api", with({{"X-GitHub-Api-Version", "2020-01-01"}}), 400,
       "API version"},
      {"a media type that is not GitHub's", "GET", "/repos/octo/api", with({{"Accept", "text/html"}}), 415,
       "Accept"},
      {"a page over 100", "GET", "/repos/octo/api/commits?per_page=101", good, 422, "per_page"},
      {"GraphQL without a token", "POST", kGraphql, http::Headers{{"User-Agent", kAgent}}, 401, "authenticated"},
      {"a grant deletion without the app's credential", "DELETE", "/applications/Iv1.fakeclient/grant", good, 401,
       "Requires authentication"},
      {"no User-Agent on the code exchange", "POST", "https://github.com/login/oauth/access_token",
       http::Headers{{"Accept", "application/json"}}, 403, std::string(kGithubMissingUserAgentMessage)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool whole = c.path.starts_with("https://");
    http::Request request{.method = c.method, .url = whole ? c.path : "https://api.github.com" + c.path,
                          .headers = c.headers};
    if (whole) {
      request.body = http::FormBody{{{"client_id", std::string(FakeGithub::kClientId)},
                                     {"client_secret", std::string(FakeGithub::kClientSecret)},
                                     {"code", "code-1"}}};
    } else if (c.method == "POST") {
      request.body = http::JsonBody{json::Object{{"query", "{ viewer { login } }"}}};
    }
    if (c.method == "DELETE") request.body = http::JsonBody{json::Object{{"access_token", kToken}}};
    const http::Response response = bare.perform(request);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_NE(response.body.find(c.says), std::string::npos) << response.body;
  }

  // The same requests with what GitHub wants are served.
  for (const char* path : {"/repos/octo/api", "/repos/octo/api/commits", "/repos/octo/api/languages",
                           "/repos/octo/api/issues"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(bare.perform({.url = std::string("https://api.github.com") + path, .headers = good}).status, 200);
  }
}

}  // namespace
}  // namespace vesk::fakes
