#include "mcp_sign_in/oauth_root_routes.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "host/logging.hpp"
#include "web/body.hpp"
#include "web/in_process_client.hpp"
#include "web/response.hpp"
#include "web/target.hpp"

namespace vesk::mcp_sign_in {
namespace {

constexpr const char* kRootBase = "https://mcp.example.test";

// A plugin's MCP application as the root routes see it: it echoes forwarded
// posts and serves a metadata document the test chooses.
class RootRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    github_->post("/token", [](web::Request& request) {
      json::Array fields;
      for (const auto& [name, value] : web::read_form(request).fields) fields.push_back(json::Array{name, value});
      return web::json_response(json::Object{{"path", request.path},
                                             {"query", request.query_string},
                                             {"fields", fields},
                                             {"cookie", request.headers.value_or("cookie", "")},
                                             {"authorization", request.headers.value_or("authorization", "")}});
    });
    github_->post("/consent/submit", [](web::Request&) {
      return web::redirect_response("https://accounts.google.com/o/oauth2/v2/auth?state=abc", 302,
                                    web::Headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}});
    });
    github_->get("/.well-known/oauth-protected-resource/{rest:path}", [this](web::Request& request) {
      metadata_paths_.push_back(request.path);
      return metadata_answer_;
    });
    McpApps apps;
    apps.put("github", github_);
    apps.put("google_drive", std::make_shared<web::App>());
    routes_ = std::make_shared<OAuthRootRoutes>(apps, std::string(kRootBase) + "/");
    routes_->register_routes(*root_);
  }

  [[nodiscard]] web::Response post_token(web::Headers headers, std::string body = "grant_type=refresh_token") const {
    headers.add("content-type", "application/x-www-form-urlencoded");
    return web::InProcessClient(root_).post("/token?audience=x&audience=y", std::move(body), std::move(headers));
  }
  [[nodiscard]] web::Response metadata(std::string_view rest, std::string_view resource) const {
    std::string target = "/.well-known/oauth-protected-resource/" + std::string(rest);
    if (!resource.empty()) target += "?resource=" + web::percent_encode(resource);
    return web::InProcessClient(root_).get(target);
  }

  std::shared_ptr<web::App> github_ = std::make_shared<web::App>();
  std::shared_ptr<web::App> root_ = std::make_shared<web::App>();
  std::shared_ptr<OAuthRootRoutes> routes_;
  std::vector<std::string> metadata_paths_;
  web::Response metadata_answer_ = web::json_response(json::Object{});
};

TEST_F(RootRoutesTest, FindsThePluginInTheReferer) {
  struct Case {
    const char* referer;
    std::optional<std::string> plugin;
  };
  const Case cases[] = {
      {"https://mcp.example.test/github/consent", "github"},
      {"https://mcp.example.test/github/consent?txn_id=1", "github"},
      {"https://mcp.example.test/github/authorize?client_id=x", "github"},
      {"https://mcp.example.test/google_drive/callback", "google_drive"},
      {"https://mcp.example.test/github/token/google_drive/consent", "google_drive"},  // consent decides
      {"https://mcp.example.test/consent", "mcp.example.test"},
      {"https://mcp.example.test/github/mcp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.referer);
    EXPECT_EQ(OAuthRootRoutes::plugin_name_from_referer(c.referer), c.plugin);
  }
}

TEST_F(RootRoutesTest, ForwardsARootPostAsItCameToTheRefererPlugin) {
  const auto answer = post_token({{"referer", "https://mcp.example.test/github/authorize?x=1"},
                                  {"cookie", "session=s1; other=o"},
                                  {"authorization", "Basic Y2xpZW50OnNlY3JldA=="}},
                                 "grant_type=refresh_token&resource=a&resource=b");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body(),
            (json::Object{{"path", "/token"},
                          {"query", "audience=x&audience=y"},
                          {"fields", json::Array{json::Array{"grant_type", "refresh_token"},
                                                 json::Array{"resource", "a"}, json::Array{"resource", "b"}}},
                          {"cookie", "session=s1; other=o"},
                          {"authorization", "Basic Y2xpZW50OnNlY3JldA=="}}));

  // A redirect of the plugin's application reaches the browser as it is.
  const auto redirected =
      web::InProcessClient(root_).post("/consent/submit", "action=approve",
                                       {{"referer", "https://mcp.example.test/github/consent?txn_id=1"},
                                        {"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(redirected.headers.value_or("location", ""), "https://accounts.google.com/o/oauth2/v2/auth?state=abc");
  EXPECT_EQ(redirected.headers.get_all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST_F(RootRoutesTest, RefusesPostsWhosePluginIsUnknown) {
  for (const char* referer : {"", "https://mcp.example.test/consent", "https://mcp.example.test/jira/consent"}) {
    SCOPED_TRACE(referer);
    web::Headers headers;
    if (*referer != '\0') headers.add("referer", referer);
    const auto answer = post_token(std::move(headers));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.json_body(), (json::Object{{"error", "Could not determine plugin from referer"}}));
  }
}

TEST_F(RootRoutesTest, FindsThePluginInTheResourceOnOurOriginOnly) {
  struct Case {
    const char* resource;
    std::optional<std::string> plugin;
  };
  const Case cases[] = {
      {"https://mcp.example.test/github/mcp", "github"},
      {"https://MCP.example.test:443/github/mcp", "github"},
      {"https://mcp.example.test/api/github/mcp", "github"},
      {"https://mcp.example.test/github", "github"},
      {"/github/mcp", "github"},
      {"https://mcp.example.test/mcp", std::nullopt},
      {"https://mcp.example.test/jira/mcp", std::nullopt},
      {"https://attacker.example/github/mcp", std::nullopt},
      {"http://mcp.example.test/github/mcp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    EXPECT_EQ(routes_->extract_plugin_name_from_resource(std::string(c.resource)), c.plugin);
  }
  EXPECT_EQ(routes_->extract_plugin_name_from_resource(std::nullopt), std::nullopt);
}

TEST_F(RootRoutesTest, RewritesMcpAddressesToThePluginsOwn) {
  const std::string base = kRootBase;
  const std::string plugin_url = base + "/github/mcp";
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {base + "/mcp", base + "/github/mcp"},
      {base + "/mcp/", base + "/github/mcp/"},
      {base + "/mcp?x=1", base + "/github/mcp?x=1"},
      {base + "/a/mcp/b/mcp", base + "/a/github/mcp/b/mcp"},
      {base + "/mcpx", base + "/mcpx"},
      {base + "/github/mcp", base + "/github/mcp"},
      {"/mcp", plugin_url},
      {"mcp", plugin_url},
      {"http://in-process/mcp", base + "/github/mcp"},
      {"http://in-process/other", "http://in-process/other"},
      {"header", "header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(OAuthRootRoutes::rewrite_mcp_url(c.value, "github", base, plugin_url), c.expected);
  }
}

TEST_F(RootRoutesTest, ServesThePluginsMetadataRewritten) {
  metadata_answer_ = web::json_response(json::Object{
      {"resource", "https://elsewhere.example/x"},
      {"authorization_servers", json::Array{kRootBase}},
      {"nested", json::Object{{"endpoint", "http://in-process/mcp?x=1"}, {"n", 1}, {"b", true}, {"z", nullptr}}},
      {"list", json::Array{"/mcp", 2.5}}});
  const std::string resource = std::string(kRootBase) + "/github/mcp";
  const auto answer = metadata("github/mcp", resource);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(
      answer.body,
      json::dump(json::Object{
          {"resource", resource},
          {"authorization_servers", json::Array{kRootBase}},
          {"nested",
           json::Object{{"endpoint", std::string(kRootBase) + "/github/mcp?x=1"}, {"n", 1}, {"b", true}, {"z", nullptr}}},
          {"list", json::Array{resource, 2.5}}}));
  // An empty rest of the path asks the plugin's application for its root document.
  EXPECT_EQ(metadata("", resource).status, 200);
  EXPECT_EQ(metadata_paths_, (std::vector<std::string>{"/.well-known/oauth-protected-resource/github/mcp",
                                                       "/.well-known/oauth-protected-resource/"}));
}

TEST_F(RootRoutesTest, MetadataFailuresAnswerErrorObjects) {
  const std::string resource = std::string(kRootBase) + "/github/mcp";
  struct Case {
    const char* name;
    std::string resource;
    web::Response plugin_answer;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no resource", "", web::json_response(json::Object{}), 404, "Plugin not found"},
      {"unknown plugin", std::string(kRootBase) + "/jira/mcp", web::json_response(json::Object{}), 404, "Plugin not found"},
      {"another origin", "https://attacker.example/github/mcp", web::json_response(json::Object{}), 404,
       "Plugin not found"},
      {"plugin has no document", resource, web::error_response(404, "Not Found"), 404, "Not found"},
      {"plugin answers something else", resource, web::text_response("<html>"), 500, "Invalid well-known payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metadata_answer_ = c.plugin_answer;
    const auto answer = metadata("github/mcp", c.resource);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json_body(), (json::Object{{"error", c.error}}));
  }
}

TEST(MountOAuthRoutes, CopiesTheCentralRoutesButNotItsResourceMetadata) {
  web::App central;
  central.get("/.well-known/oauth-authorization-server", [](web::Request&) { return web::text_response("as"); });
  central.get("/.well-known/oauth-protected-resource/{rest:path}",
              [](web::Request&) { return web::text_response("central prm"); });
  central.add_route("/authorize", {"GET", "POST"}, [](web::Request&) { return web::text_response("authorize"); });
  auto sub = std::make_shared<web::App>();
  sub->get("/x", [](web::Request&) { return web::text_response("mounted"); });
  central.mount("/sub", sub);

  auto root = std::make_shared<web::App>();
  const host::LogCapture logs;
  OAuthRootRoutes::mount_oauth_routes(*root, central);
  const web::InProcessClient client(root);
  EXPECT_EQ(client.get("/.well-known/oauth-authorization-server").body, "as");
  EXPECT_EQ(client.post("/authorize", "").body, "authorize");
  EXPECT_EQ(client.get("/sub/x").body, "mounted");
  EXPECT_EQ(client.get("/.well-known/oauth-protected-resource/github/mcp").status, 404);

  EXPECT_TRUE(logs.contains("root|info|Adding centralized OAuth routes at root level"));
  EXPECT_TRUE(logs.contains(
      "root|info|Skipping OAuth route /.well-known/oauth-protected-resource/{rest:path} to allow custom MCP metadata"));
  EXPECT_TRUE(logs.contains("root|info|Added OAuth route: ['GET', 'POST'] /authorize"));
  EXPECT_TRUE(logs.contains("root|info|Mounted OAuth app at: /sub"));
}

}  // namespace
}  // namespace vesk::mcp_sign_in
