// The sign-in as an MCP client and its user's browser go through it, in
// process against the assembled MCP applications (one plugin, the central
// OAuth application, the root routes), with a loopback Google behind it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "auth_test_support.hpp"
#include "fakes/requester_who_hangs_up.hpp"
#include "fakes/fake_google_signin.hpp"
#include "common/caller.hpp"
#include "handler/make_route.hpp"
#include "handler/mcp/mcp_generator.hpp"
#include "handler/mcp/mcp_web_app_handler.hpp"
#include "handler/plugin.hpp"
#include "handler/mcp/mcp_test_support.hpp"
#include "host/cache/cache_service.hpp"
#include "host/cache/make_cache_service.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/random.hpp"
#include "host/runtime/load_shedding.hpp"
#include "http/client.hpp"
#include "mcp_sign_in/google_sign_in.hpp"
#include "mcp_sign_in/oauth_root_routes.hpp"
#include "mcp_sign_in/pkce.hpp"
#include "mcp_sign_in/vesk_token_mapper.hpp"
#include "mcp_sign_in/vesk_token_verifier.hpp"
#include "server/connector_server.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "demo_plugin_list.hpp"
#include "web/in_process_client.hpp"
#include "web/target.hpp"

namespace vesk::mcp_sign_in {
namespace {

using fakes::FakeGoogleSignIn;

constexpr const char* kBase = "https://mcp.example.test";
constexpr const char* kGoogleClientId = "vesk.apps.googleusercontent.com";
constexpr const char* kClientRedirect = "http://127.0.0.1:33418/oauth/callback";

std::string scope_text(const std::vector<std::string>& scopes) {
  std::string text;
  for (const auto& s : scopes) text += (text.empty() ? "" : " ") + s;
  return text;
}

std::string query_value(std::string_view url, std::string_view name) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return {};
  return web::parse_query(url.substr(question + 1)).value_or(name, "");
}

// Our own addresses become in-process targets.
std::string local_target(std::string_view url) {
  EXPECT_TRUE(url.starts_with(kBase)) << url;
  return std::string(url.substr(std::string_view(kBase).size()));
}

struct RegisteredTestClient {
  std::string client_id;
  std::string client_secret;
};

// What the MCP client holds after a completed sign-in.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  json::Object answer;
};

class OAuthProxyTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string cache_kind = GetParam();
    if (cache_kind == "redis") {
      const char* url = std::getenv("VESK_TEST_REDIS_URL");
      if (url == nullptr || *url == '\0') GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
      cache_ = host::make_cache_service(host::ConfigService({{"VESK_REDIS_URL", url}}, false));
      lasting_ = cache_;
    } else {
      host::MemoryCacheOptions options;
      if (cache_max_bytes_ > 0) options.max_bytes = cache_max_bytes_;
      cache_ = std::make_shared<host::MemoryCache>(options);
      lasting_ = std::make_shared<host::MemoryCache>();
    }
    http_ = http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", google_.remap()}}, false));
    config_ = std::make_unique<host::ConfigService>(std::map<std::string, std::string>{}, false);

    McpSettings settings{kGoogleClientId, "google-secret", kBase};
    // The registration limit has a test of its own; here every test registers freely.
    settings.oauth_registrations_per_minute = 0;
    settings.oauth_authorizations_per_minute = authorizations_per_minute_;
    settings.oauth_all_authorizations_per_minute = all_authorizations_per_minute_;
    if (max_unused_registrations_ > 0) settings.oauth_max_unused_registrations = max_unused_registrations_;
    proxy_ = make_google_sign_in(settings, GoogleSignInServices{http_, cache_, identity_.encryption, *config_, lasting_});
    ASSERT_TRUE(proxy_);
    proxy_->vesk_token_verifier()->set_authentication_schema(identity_.api_key_schema());
    proxy_->vesk_token_verifier()->set_verify_token_service(&identity_.tokens);
    root_ = std::make_shared<web::App>();
    assemble(settings);
  }

  // Serves the plugin's MCP server behind `proxy_` under root_: here with a
  // tool "whoami" that answers the claims of the caller's access token.
  virtual void assemble(const McpSettings& settings) {
    handler::mcp::McpGenerator generator(settings, proxy_);
    const auto& generated = generator.generate_mcp_servers({"demo"});
    (*generated.mcps.find("demo"))
        ->add_tool(mcp_protocol::Tool{"whoami", "Who is calling.", json::Object{{"type", "object"}}, std::nullopt,
                                  [](mcp_protocol::Context& ctx, const json::Object&) -> json::Value {
                                    return ctx.access_token() ? json::Value(ctx.access_token()->claims) : nullptr;
                                  }});
    install_oauth_root_routes(*root_, generated.mcp_apps, generated.oauth_app, kBase);
    root_->mount("/demo", *generated.mcp_apps.find("demo"));
  }

  [[nodiscard]] web::InProcessClient client() const { return web::InProcessClient(root_); }

  [[nodiscard]] RegisteredTestClient register_client(json::Object metadata = {}) const {
    const json::Object defaults{{"redirect_uris", json::Array{kClientRedirect}},
                                {"token_endpoint_auth_method", "none"},
                                {"client_name", "Test <Client>"}};
    for (const auto& member : defaults) {
      if (!metadata.contains(member.key())) metadata[member.key()] = member.value();
    }
    const auto answer = client().post("/register", json::dump(metadata), {{"content-type", "application/json"}});
    EXPECT_EQ(answer.status, 201) << answer.body;
    const auto body = answer.json_body().as_object();
    RegisteredTestClient registered{std::string(body.at("client_id").as_string()), {}};
    if (const auto* secret = body.if_contains("client_secret")) registered.client_secret = secret->as_string();
    return registered;
  }

  [[nodiscard]] std::string authorize_target(const RegisteredTestClient& registered, const std::string& verifier,
                                             const std::string& redirect_uri = kClientRedirect) const {
    return "/authorize?" + web::encode_form({{"response_type", "code"},
                                             {"client_id", registered.client_id},
                                             {"redirect_uri", redirect_uri},
                                             {"code_challenge", pkce::s256_challenge(verifier)},
                                             {"code_challenge_method", "S256"},
                                             {"state", "client-state"},
                                             {"resource", std::string(kBase) + "/demo/mcp"}});
  }

  struct Consent {
    std::string txn_id;
    std::string csrf_token;
    std::string cookie;  // "name=value"
  };

  // /authorize, then the consent page as the browser gets it.
  [[nodiscard]] Consent open_consent(const RegisteredTestClient& registered, const std::string& verifier) const {
    const auto authorized = client().get(authorize_target(registered, verifier));
    EXPECT_EQ(authorized.status, 302) << authorized.body;
    const std::string consent_url = authorized.headers.value_or("location", "");
    const auto page = client().get(local_target(consent_url));
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.headers.value_or("x-frame-options", ""), "DENY");
    const std::string marker = "name=\"csrf_token\" value=\"";
    const auto at = page.body.find(marker);
    EXPECT_NE(at, std::string::npos);
    Consent consent;
    consent.txn_id = query_value(consent_url, "txn_id");
    consent.csrf_token =
        page.body.substr(at + marker.size(), page.body.find('"', at + marker.size()) - (at + marker.size()));
    const std::string set_cookie = page.headers.value_or("set-cookie", "");
    consent.cookie = set_cookie.substr(0, set_cookie.find(';'));
    return consent;
  }

  [[nodiscard]] web::Response submit_consent(const Consent& consent, const std::string& action = "approve",
                                             std::optional<std::string> cookie = std::nullopt,
                                             std::optional<std::string> csrf = std::nullopt) const {
    web::Headers headers{{"content-type", "application/x-www-form-urlencoded"},
                         {"cookie", cookie.value_or(consent.cookie)}};
    return client().post(
        "/consent/submit",
        web::encode_form(
            {{"txn_id", consent.txn_id}, {"csrf_token", csrf.value_or(consent.csrf_token)}, {"action", action}}),
        std::move(headers));
  }

  // Approves, lets the browser through Google and back to our callback;
  // answers the address the client's redirect URI receives.
  [[nodiscard]] std::string approve_through_google(const Consent& consent) const {
    const auto back = back_from_google(consent);
    EXPECT_EQ(back.status, 302) << back.body;
    return back.headers.value_or("location", "");
  }

  // Approves and lets Google send a browser back to our callback: the one
  // that approved (with the cookie the approval set) or, with `same_browser`
  // false, another one.
  [[nodiscard]] web::Response back_from_google(const Consent& consent, bool same_browser = true) const {
    const auto approved = submit_consent(consent);
    EXPECT_EQ(approved.status, 302) << approved.body;
    const std::string set_cookie = approved.headers.value_or("set-cookie", "");
    http::Request to_google;
    to_google.url = approved.headers.value_or("location", "");
    const auto at_google = http_->perform(to_google);
    EXPECT_EQ(at_google.status, 302) << at_google.body;
    web::Headers headers;
    if (same_browser) headers.add("cookie", set_cookie.substr(0, set_cookie.find(';')));
    return client().get(local_target(at_google.header("location").value_or("")), std::move(headers));
  }

  [[nodiscard]] web::Response token_request(web::Params form, web::Headers headers = {}) const {
    headers.add("content-type", "application/x-www-form-urlencoded");
    return client().post("/token", web::encode_form(form), std::move(headers));
  }

  // The whole sign-in; answers the authorization code for `registered`.
  [[nodiscard]] std::string authorization_code(const RegisteredTestClient& registered,
                                               const std::string& verifier) const {
    const std::string landed = approve_through_google(open_consent(registered, verifier));
    EXPECT_TRUE(landed.starts_with(kClientRedirect)) << landed;
    EXPECT_EQ(query_value(landed, "state"), "client-state");
    return query_value(landed, "code");
  }

  [[nodiscard]] Tokens sign_in(const RegisteredTestClient& registered) const {
    const std::string verifier = pkce::new_verifier();
    const std::string code = authorization_code(registered, verifier);
    const auto answer = token_request({{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"code_verifier", verifier},
                                       {"redirect_uri", kClientRedirect},
                                       {"client_id", registered.client_id}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto body = answer.json_body().as_object();
    return Tokens{std::string(body.at("access_token").as_string()),
                  body.contains("refresh_token") ? std::string(body.at("refresh_token").as_string()) : "", body};
  }

  // One tools/call of "whoami" on the plugin's MCP endpoint.
  [[nodiscard]] web::Response call_whoami(web::Headers headers) const {
    headers.add("content-type", "application/json");
    headers.add("accept", "application/json, text/event-stream");
    const json::Object message{{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "tools/call"},
                               {"params", json::Object{{"name", "whoami"}, {"arguments", json::Object{}}}}};
    return client().post("/demo/mcp", json::dump(message), std::move(headers));
  }
  [[nodiscard]] static json::Value whoami_claims(const web::Response& answer) {
    const auto result = answer.json_body().at("result");
    return json::parse(result.at("content").at(0).at("text").as_string());
  }

  static void expect_oauth_error(const web::Response& answer, int status, const char* error) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(answer.json_body().at("error"), error) << answer.body;
  }

  // The pair a refresh answered (`answer` to `refresh`) takes over once the
  // client uses it: its access token calls tools, the token it replaced is
  // spent, and its own refresh token refreshes.
  void expect_pair_takes_over(const web::Response& answer, const web::Params& refresh,
                              const RegisteredTestClient& registered) const {
    const auto body = answer.json_body();
    ASSERT_EQ(call_whoami({{"authorization", "Bearer " + std::string(body.at("access_token").as_string())}}).status,
              200);
    expect_oauth_error(token_request(refresh), 400, "invalid_grant");
    const auto next = token_request({{"grant_type", "refresh_token"},
                                     {"refresh_token", std::string(body.at("refresh_token").as_string())},
                                     {"client_id", registered.client_id}});
    EXPECT_EQ(next.status, 200) << next.body;
  }

  [[nodiscard]] std::optional<std::string> stored(std::string_view kind, std::string_view secret) const {
    return lasting_->get(host::CacheService::build_key({"mcp-oauth", kind, host::crypto::sha256_hex(secret)}));
  }

  // Set by a derived fixture before SetUp; 0 keeps the defaults.
  std::size_t cache_max_bytes_ = 0;
  long max_unused_registrations_ = 0;
  long authorizations_per_minute_ = 0;
  long all_authorizations_per_minute_ = 0;
  testing::Identity identity_;
  FakeGoogleSignIn google_{kGoogleClientId, "google-secret"};
  std::shared_ptr<host::CacheService> cache_;
  // Where clients and tokens are kept: apart from cache_ when that is in-process.
  std::shared_ptr<host::CacheService> lasting_;
  std::shared_ptr<http::Client> http_;
  std::unique_ptr<host::ConfigService> config_;
  std::shared_ptr<VeskOAuthProxy> proxy_;
  std::shared_ptr<web::App> root_;
};

TEST_P(OAuthProxyTest, PublishesBothMetadataDocumentsOnTheConfiguredBase) {
  const auto server = client().get("/.well-known/oauth-authorization-server");
  ASSERT_EQ(server.status, 200);
  const auto metadata = server.json_body();
  EXPECT_EQ(metadata.at("issuer"), kBase);
  EXPECT_EQ(metadata.at("authorization_endpoint").as_string(), std::string(kBase) + "/authorize");
  EXPECT_EQ(metadata.at("token_endpoint").as_string(), std::string(kBase) + "/token");
  EXPECT_EQ(metadata.at("registration_endpoint").as_string(), std::string(kBase) + "/register");
  EXPECT_EQ(metadata.at("code_challenge_methods_supported"), json::Array{"S256"});
  EXPECT_EQ(metadata.at("response_types_supported"), json::Array{"code"});
  EXPECT_EQ(metadata.at("grant_types_supported"), (json::Array{"authorization_code", "refresh_token"}));

  // A client without a token is told where the resource's metadata is, and
  // that address works as it stands.
  const auto refused = call_whoami({});
  EXPECT_EQ(refused.status, 401);
  const std::string challenge = refused.headers.value_or("www-authenticate", "");
  const std::string metadata_url = std::string(kBase) + "/.well-known/oauth-protected-resource/demo/mcp?resource=" +
                                   web::percent_encode(std::string(kBase) + "/demo/mcp");
  EXPECT_NE(challenge.find("Bearer error=\"invalid_token\""), std::string::npos) << challenge;
  EXPECT_NE(challenge.find("resource_metadata=\"" + metadata_url + "\""), std::string::npos) << challenge;

  const auto resource = client().get(local_target(metadata_url));
  ASSERT_EQ(resource.status, 200) << resource.body;
  EXPECT_EQ(resource.json_body(),
            (json::Object{{"resource", std::string(kBase) + "/demo/mcp"},
                          {"authorization_servers", json::Array{kBase}},
                          {"scopes_supported", json::Array{"openid", "https://www.googleapis.com/auth/userinfo.email",
                                                           "https://www.googleapis.com/auth/userinfo.profile"}},
                          {"bearer_methods_supported", json::Array{"header"}}}));
}

TEST_P(OAuthProxyTest, RegistrationKeepsAskedScopesAndGivesTheRequiredOnesToClientsAskingNone) {
  const auto required = scope_text(google_required_scopes());
  struct Case {
    const char* name;
    json::Object metadata;
    std::string scope;
    bool has_secret;
  };
  const Case cases[] = {
      {"no scope, public", {}, required, false},
      {"any scopes are kept as asked", {{"scope", "mcp:tools custom"}}, "mcp:tools custom", false},
      {"a confidential client gets a secret", {{"token_endpoint_auth_method", "client_secret_post"}}, required, true},
      {"the default method is client_secret_basic", {{"token_endpoint_auth_method", nullptr}}, required, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object metadata = c.metadata;
    metadata["redirect_uris"] = json::Array{kClientRedirect};
    if (!metadata.contains("token_endpoint_auth_method")) metadata["token_endpoint_auth_method"] = "none";
    const auto answer = client().post("/register", json::dump(metadata), {{"content-type", "application/json"}});
    ASSERT_EQ(answer.status, 201) << answer.body;
    const auto body = answer.json_body();
    EXPECT_EQ(body.at("scope").as_string(), c.scope);
    EXPECT_EQ(body.as_object().contains("client_secret"), c.has_secret);
    EXPECT_EQ(answer.headers.value_or("cache-control", ""), "no-store");
  }
}

TEST_P(OAuthProxyTest, RegistrationRefusesUnusableClients) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "redirect_uris=x", "invalid_client_metadata"},
      {"no redirect URI", R"({"client_name":"x"})", "invalid_redirect_uri"},
      {"script URI", R"({"redirect_uris":["javascript:alert"]})", "invalid_redirect_uri"},
      {"relative URI", R"({"redirect_uris":["/callback"]})", "invalid_redirect_uri"},
      {"URI with fragment", R"({"redirect_uris":["https://app.example/cb#x"]})", "invalid_redirect_uri"},
      {"unsupported grant", R"({"redirect_uris":["https://app.example/cb"],"grant_types":["password"]})",
       "invalid_client_metadata"},
      {"unsupported authentication",
       R"({"redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":"private_key_jwt"})",
       "invalid_client_metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_oauth_error(client().post("/register", c.body, {{"content-type", "application/json"}}), 400, c.error);
  }
}

TEST_P(OAuthProxyTest, RegistrationIsBoundedInSizeAndCount) {
  const std::string uri = "https://app.example/cb";
  json::Array many_uris;
  for (std::size_t i = 0; i <= kMaxRedirectUris; ++i) many_uris.emplace_back(uri + std::to_string(i));
  struct Case {
    const char* name;
    json::Object body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"body too large",
       {{"redirect_uris", json::Array{uri}}, {"padding", std::string(kMaxRegistrationBytes, 'x')}},
       413,
       "invalid_client_metadata"},
      {"too many redirect URIs", {{"redirect_uris", many_uris}}, 400, "invalid_redirect_uri"},
      {"redirect URI too long",
       {{"redirect_uris", json::Array{uri + "?" + std::string(kMaxRedirectUriLength, 'q')}}},
       400,
       "invalid_redirect_uri"},
      {"name too long",
       {{"redirect_uris", json::Array{uri}}, {"client_name", std::string(kMaxClientNameLength + 1, 'n')}},
       400,
       "invalid_client_metadata"},
  };
  const auto& registration_bytes = host::runtime::shedding_point(host::runtime::ShedAt::oauth_registration_bytes);
  const std::size_t refused_before = registration_bytes.refused();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_oauth_error(client().post("/register", json::dump(c.body), {{"content-type", "application/json"}}),
                       c.status, c.error);
  }
  // The one too large is counted with the other places that turn work away.
  EXPECT_EQ(registration_bytes.refused(), refused_before + 1);
  EXPECT_EQ(registration_bytes.bound(), kMaxRegistrationBytes);
  // At the limits it is accepted.
  json::Array ten_uris(many_uris.begin(), many_uris.begin() + static_cast<std::ptrdiff_t>(kMaxRedirectUris));
  (void)register_client({{"redirect_uris", ten_uris}, {"client_name", std::string(kMaxClientNameLength, 'n')}});
}

TEST_P(OAuthProxyTest, OneAddressMayRegisterOnlySoManyClientsAMinuteOnEveryServer) {
  // Two servers sharing the cache, as behind a load balancer.
  McpSettings settings{kGoogleClientId, "google-secret", kBase};
  settings.oauth_registrations_per_minute = 3;
  const auto first = make_google_sign_in(settings, GoogleSignInServices{http_, cache_, identity_.encryption, *config_, lasting_});
  const auto second = make_google_sign_in(settings, GoogleSignInServices{http_, cache_, identity_.encryption, *config_, lasting_});
  // Addresses of this run only: a shared Redis may hold counts of other runs.
  const std::string caller = "198.51.100." + host::crypto::random_token(6);
  const std::string other = "203.0.113." + host::crypto::random_token(6);
  auto registration = [](const std::string& address) {
    auto request = web::make_request("POST", "/register", {{"content-type", "application/json"}},
                                     R"({"redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":"none"})");
    request.remote_address = address;
    return request;
  };
  for (int i = 0; i < 3; ++i) {
    auto request = registration(caller);
    EXPECT_EQ((i % 2 == 0 ? first : second)->handle_register(request).status, 201);
  }
  auto refused = registration(caller);
  // Refused at a point listed with every other that turns work away.
  const auto& point = host::runtime::shedding_point(host::runtime::ShedAt::oauth_registrations);
  const std::size_t refused_before = point.refused();
  try {
    (void)second->handle_register(refused);
    ADD_FAILURE() << "the fourth registration of one address in a minute was accepted";
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_STREQ(e.what(),
                 "Too many client registrations from this address (VESK_OAUTH_REGISTRATIONS_PER_MINUTE = 3 a minute); "
                 "try again later");
    const auto answer = e.to_response();
    EXPECT_FALSE(answer.headers.value_or("retry-after", "").empty());
  }
  EXPECT_EQ(point.bound(), 3u);
  EXPECT_EQ(point.refused(), refused_before + 1);
  auto elsewhere = registration(other);
  EXPECT_EQ(first->handle_register(elsewhere).status, 201);
}

TEST(OAuthClientRegistrationTest, ARegistrationExpiresUnlessItsClientKeepsUsingIt) {
  testing::Identity identity;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto cache = std::make_shared<host::MemoryCache>(host::MemoryCacheOptions{.now = [&now] { return now; }});
  const host::ConfigService config(std::map<std::string, std::string>{}, false);
  McpSettings settings{kGoogleClientId, "google-secret", kBase};
  settings.oauth_client_ttl = std::chrono::seconds(60);
  const auto proxy =
      make_google_sign_in(settings, GoogleSignInServices{http::make_http_client(config), cache, identity.encryption, config, cache});
  auto request = web::make_request("POST", "/register", {{"content-type", "application/json"}},
                                   R"({"redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":"none"})");
  const auto answer = proxy->handle_register(request);
  ASSERT_EQ(answer.status, 201);
  const std::string client_id(answer.json_body().at("client_id").as_string());
  const auto stored = [&] { return cache->get(host::CacheService::build_key({"mcp-oauth", "client", client_id})); };

  EXPECT_TRUE(stored());
  now += std::chrono::seconds(59);
  // A token request of the client renews its registration (whatever the grant says).
  auto token = web::make_request("POST", "/token", {{"content-type", "application/x-www-form-urlencoded"}},
                                 "grant_type=refresh_token&refresh_token=unknown&client_id=" + client_id);
  EXPECT_THROW((void)proxy->handle_token(token), OAuthError);
  now += std::chrono::seconds(59);
  EXPECT_TRUE(stored());
  now += std::chrono::seconds(2);
  EXPECT_FALSE(stored());
}

// Anyone may register: a flood of registrations (each address within its
// limit) far beyond what the cache holds must not push out what the cache
// shares with it, the tokens issued and the clients in use.
class OAuthRegistrationFloodTest : public OAuthProxyTest {
 protected:
  OAuthRegistrationFloodTest() {
    cache_max_bytes_ = 512 * 1024;
    max_unused_registrations_ = 100;
  }
};
INSTANTIATE_TEST_SUITE_P(Memory, OAuthRegistrationFloodTest, ::testing::Values("memory"));

TEST_P(OAuthRegistrationFloodTest, AFloodOfRegistrationsEvictsNoIssuedTokenAndNoClientInUse) {
  const auto registered = register_client();
  const Tokens tokens = sign_in(registered);
  const auto unused = register_client();
  const json::Object padded{{"redirect_uris", json::Array{kClientRedirect}},
                            {"token_endpoint_auth_method", "none"},
                            {"client_name", std::string(200, 'n')}};
  std::string last;
  for (int i = 0; i < 5000; ++i) {  // about 3 MB of registrations
    auto request =
        web::make_request("POST", "/register", {{"content-type", "application/json"}}, json::dump(padded));
    const auto answer = proxy_->handle_register(request);
    ASSERT_EQ(answer.status, 201) << answer.body;
    last = std::string(answer.json_body().at("client_id").as_string());
  }
  EXPECT_EQ(call_whoami({{"authorization", "Bearer " + tokens.access_token}}).status, 200);
  // The client in use signs in again; the oldest unused registration made way.
  (void)sign_in(registered);
  const auto client_key = [](const std::string& id) { return host::CacheService::build_key({"mcp-oauth", "client", id}); };
  EXPECT_FALSE(lasting_->get(client_key(unused.client_id)));
  EXPECT_TRUE(lasting_->get(client_key(last)));
}

// The texts an authorization request makes us keep are bounded; past the
// bound the request is refused here, never redirected with the text.
TEST_P(OAuthProxyTest, AuthorizeRefusesOversizedTextsItself) {
  const auto registered = register_client();
  const std::string verifier = pkce::new_verifier();
  // A parameter given again: its last value is the one read.
  const auto target = [&](const std::string& name, const std::string& value) {
    return authorize_target(registered, verifier) + "&" + web::encode_form({{name, value}});
  };
  struct Case {
    const char* name;
    std::size_t limit;
  };
  for (const Case& c : {Case{"state", kMaxStateLength}, Case{"resource", kMaxResourceLength},
                        Case{"scope", kMaxScopeLength}}) {
    SCOPED_TRACE(c.name);
    const auto refused = client().get(target(c.name, std::string(c.limit + 1, 'x')));
    expect_oauth_error(refused, 400, "invalid_request");
    EXPECT_TRUE(refused.headers.value_or("location", "").empty());
  }
  EXPECT_EQ(client().get(target("state", std::string(kMaxStateLength, 's'))).status, 302);
  EXPECT_EQ(client().get(target("resource", std::string(kMaxResourceLength, 'r'))).status, 302);
}

// Sign-ins are started by anyone who names a registered client, so they are
// counted per address and in all, and what keeps people signed in is kept
// apart from them.
class OAuthAuthorizationFloodTest : public OAuthProxyTest {
 protected:
  OAuthAuthorizationFloodTest() {
    authorizations_per_minute_ = 30;
    all_authorizations_per_minute_ = 600;
  }

  // /authorize as a stranger at `address` would send it; the status it gets.
  [[nodiscard]] int authorize_from(const std::string& address, const std::string& state) const {
    auto request = web::make_request(
        "GET", authorize_target(stranger_client_, pkce::new_verifier()) + "&" + web::encode_form({{"state", state}}));
    request.remote_address = address;
    try {
      return proxy_->handle_authorize(request).status;
    } catch (const OAuthError& refusal) {
      return refusal.status();
    }
  }

  RegisteredTestClient stranger_client_;
};
INSTANTIATE_TEST_SUITE_P(Memory, OAuthAuthorizationFloodTest, ::testing::Values("memory"));

TEST_P(OAuthAuthorizationFloodTest, OneAddressAndAllTogetherStartOnlySoManySignInsAMinute) {
  stranger_client_ = register_client();
  // Addresses of this run only.
  const std::string one = "198.51.100." + host::crypto::random_token(6);
  std::size_t admitted = 0;
  for (int i = 0; i < 31; ++i) admitted += authorize_from(one, "s") == 302 ? 1 : 0;
  // A minute's window may turn while this runs, and the count starts again.
  EXPECT_GE(admitted, 30u);
  EXPECT_LE(admitted, 31u);
  if (admitted == 30) {
    const auto& point = host::runtime::shedding_point(host::runtime::ShedAt::oauth_authorizations_per_peer);
    const std::size_t refused_before = point.refused();
    EXPECT_EQ(authorize_from(one, "s"), 429);
    EXPECT_EQ(point.refused(), refused_before + 1);
  }
  EXPECT_EQ(authorize_from("203.0.113." + host::crypto::random_token(6), "s"), 302);
}

TEST_P(OAuthAuthorizationFloodTest, StrangersStartingSignInsWithLargeStatesSignNobodyOut) {
  const auto registered = register_client();
  const Tokens tokens = sign_in(registered);
  const std::string verifier = pkce::new_verifier();
  const Consent in_progress = open_consent(registered, verifier);

  stranger_client_ = register_client();
  const std::string state(kMaxStateLength, 's');
  std::size_t admitted = 0;
  for (int i = 0; i < 2000; ++i) {
    const int status = authorize_from("192.0.2." + std::to_string(i), state);
    ASSERT_TRUE(status == 302 || status == 429) << status;
    admitted += status == 302 ? 1 : 0;
  }
  // The whole's share a minute, less the two sign-ins above (twice, should
  // the window turn meanwhile).
  EXPECT_LE(admitted, 2u * 600u);
  EXPECT_GE(admitted, 600u - 2u);

  // The signed-in user goes on, its client is still known, and the sign-in in
  // progress completes.
  EXPECT_EQ(call_whoami({{"authorization", "Bearer " + tokens.access_token}}).status, 200);
  const auto refreshed = token_request(
      {{"grant_type", "refresh_token"}, {"refresh_token", tokens.refresh_token}, {"client_id", registered.client_id}});
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string landed = approve_through_google(in_progress);
  EXPECT_TRUE(landed.starts_with(kClientRedirect)) << landed;
  EXPECT_FALSE(query_value(landed, "code").empty()) << landed;
}

TEST_P(OAuthProxyTest, FullSignInGivesATokenThatCallsToolsAsTheGoogleUser) {
  const auto registered = register_client();
  const Tokens tokens = sign_in(registered);
  EXPECT_EQ(tokens.answer.at("token_type"), "Bearer");
  EXPECT_EQ(tokens.answer.at("scope").as_string(), scope_text(google_required_scopes()));
  EXPECT_FALSE(tokens.refresh_token.empty());

  // Google was asked for exactly the required scopes, with our own PKCE and
  // our own callback.
  const auto authorizations = google_.authorizations();
  ASSERT_EQ(authorizations.size(), 1u);
  const auto asked = [&](const char* name) {
    for (const auto& [key, value] : authorizations[0]) {
      if (key == name) return value;
    }
    return std::string();
  };
  EXPECT_EQ(asked("scope"), scope_text(google_required_scopes()));
  EXPECT_EQ(asked("redirect_uri"), std::string(kBase) + "/callback");
  EXPECT_EQ(asked("code_challenge_method"), "S256");
  EXPECT_EQ(asked("access_type"), "offline");
  EXPECT_EQ(google_.token_exchanges(), 1u);

  const auto answer = call_whoami({{"authorization", "Bearer " + tokens.access_token}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto claims = whoami_claims(answer);
  EXPECT_EQ(claims.at("email"), "ada@vesk.io");
  EXPECT_EQ(claims.at("email_verified"), true);

  // Only digests of our tokens are keys, and Google's tokens are sealed.
  const auto access_record = stored("access", tokens.access_token);
  ASSERT_TRUE(access_record);
  EXPECT_EQ(access_record->find("ya29."), std::string::npos);
  const auto refresh_record = stored("refresh", tokens.refresh_token);
  ASSERT_TRUE(refresh_record);
  EXPECT_EQ(refresh_record->find("1//fake-refresh"), std::string::npos);
}

TEST_P(OAuthProxyTest, AnAuthorizationCodeIsSpentByItsFirstUseRightOrWrong) {
  const auto registered = register_client();
  const auto other = register_client();
  struct Case {
    const char* name;
    std::function<web::Params(const std::string& code, const std::string& verifier)> form;
  };
  const Case cases[] = {
      {"wrong PKCE verifier",
       [&](const std::string& code, const std::string&) {
         return web::Params{{"grant_type", "authorization_code"},
                            {"code", code},
                            {"code_verifier", pkce::new_verifier()},
                            {"client_id", registered.client_id}};
       }},
      {"no PKCE verifier",
       [&](const std::string& code, const std::string&) {
         return web::Params{{"grant_type", "authorization_code"}, {"code", code}, {"client_id", registered.client_id}};
       }},
      {"another client's code",
       [&](const std::string& code, const std::string& verifier) {
         return web::Params{{"grant_type", "authorization_code"},
                            {"code", code},
                            {"code_verifier", verifier},
                            {"client_id", other.client_id}};
       }},
      {"another redirect URI",
       [&](const std::string& code, const std::string& verifier) {
         return web::Params{{"grant_type", "authorization_code"},
                            {"code", code},
                            {"code_verifier", verifier},
                            {"redirect_uri", "http://127.0.0.1:33418/other"},
                            {"client_id", registered.client_id}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string verifier = pkce::new_verifier();
    const std::string code = authorization_code(registered, verifier);
    expect_oauth_error(token_request(c.form(code, verifier)), 400, "invalid_grant");
    // The rightful exchange afterwards finds the code spent.
    expect_oauth_error(token_request({{"grant_type", "authorization_code"},
                                      {"code", code},
                                      {"code_verifier", verifier},
                                      {"client_id", registered.client_id}}),
                       400, "invalid_grant");
  }

  // A correct exchange works once; the reused code is refused.
  const std::string verifier = pkce::new_verifier();
  const std::string code = authorization_code(registered, verifier);
  const web::Params form{{"grant_type", "authorization_code"},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"client_id", registered.client_id}};
  EXPECT_EQ(token_request(form).status, 200);
  expect_oauth_error(token_request(form), 400, "invalid_grant");
}

TEST_P(OAuthProxyTest, ConfidentialClientsMustProveTheirSecret) {
  const auto registered = register_client({{"token_endpoint_auth_method", "client_secret_basic"}});
  ASSERT_FALSE(registered.client_secret.empty());
  const std::string verifier = pkce::new_verifier();
  const std::string code = authorization_code(registered, verifier);
  const web::Params form{{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}};

  web::Params without_secret = form;
  without_secret.add("client_id", registered.client_id);
  expect_oauth_error(token_request(without_secret), 401, "invalid_client");
  const auto wrong =
      token_request(form, {{"authorization", "Basic " + host::crypto::base64_encode(registered.client_id + ":wrong")}});
  expect_oauth_error(wrong, 401, "invalid_client");
  EXPECT_EQ(wrong.headers.value_or("www-authenticate", ""), "Basic");
  // The refused attempts never reached the code, so it still works.
  const auto right = token_request(
      form, {{"authorization",
              "Basic " + host::crypto::base64_encode(registered.client_id + ":" + registered.client_secret)}});
  EXPECT_EQ(right.status, 200) << right.body;
}

TEST_P(OAuthProxyTest, AuthorizeAnswersUncheckedRedirectsItselfAndRedirectsOtherErrors) {
  const auto registered = register_client();
  const std::string verifier = pkce::new_verifier();
  // An address the client never registered gets no redirect at all.
  for (const auto* uri : {"https://attacker.example/cb", "http://127.0.0.1:33418/oauth/callback/", ""}) {
    SCOPED_TRACE(uri);
    auto target = authorize_target(registered, verifier, uri);
    if (*uri == '\0') target = "/authorize?client_id=unknown-client&redirect_uri=x";
    const auto answer = client().get(target);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_FALSE(answer.headers.contains("location"));
  }

  struct Case {
    const char* name;
    web::Params params;
    const char* error;
  };
  const std::string challenge = pkce::s256_challenge(verifier);
  const Case cases[] = {
      {"no PKCE", {{"response_type", "code"}}, "invalid_request"},
      {"plain PKCE",
       {{"response_type", "code"}, {"code_challenge", challenge}, {"code_challenge_method", "plain"}},
       "invalid_request"},
      {"implicit grant",
       {{"response_type", "token"}, {"code_challenge", challenge}, {"code_challenge_method", "S256"}},
       "unsupported_response_type"},
      {"scope the client did not register",
       {{"response_type", "code"},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"scope", "admin"}},
       "invalid_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Params params = c.params;
    params.add("client_id", registered.client_id);
    params.add("redirect_uri", kClientRedirect);
    params.add("state", "s1");
    const auto answer = client().get("/authorize?" + web::encode_form(params));
    ASSERT_EQ(answer.status, 302);
    const std::string location = answer.headers.value_or("location", "");
    EXPECT_TRUE(location.starts_with(std::string(kClientRedirect) + "?")) << location;
    EXPECT_EQ(query_value(location, "error"), c.error);
    EXPECT_EQ(query_value(location, "state"), "s1");
  }
  EXPECT_TRUE(google_.authorizations().empty());
}

TEST_P(OAuthProxyTest, ConsentNeedsTheFormTokenFromTheSameBrowserAndCountsOnce) {
  const auto registered = register_client();
  const Consent consent = open_consent(registered, pkce::new_verifier());
  // The client name is shown, escaped.
  const auto page = client().get("/consent?txn_id=" + consent.txn_id);
  EXPECT_NE(page.body.find("Test &lt;Client&gt;"), std::string::npos);

  struct Case {
    const char* name;
    std::optional<std::string> cookie;
    std::optional<std::string> csrf;
  };
  const Case cases[] = {
      {"no cookie (a post forged from another site)", "", std::nullopt},
      {"cookie of another value", consent.cookie.substr(0, consent.cookie.find('=') + 1) + "forged", std::nullopt},
      {"form token of another value", std::nullopt, "forged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_oauth_error(submit_consent(consent, "approve", c.cookie, c.csrf), 403, "access_denied");
  }
  EXPECT_TRUE(google_.authorizations().empty());

  const auto approved = submit_consent(consent);
  EXPECT_EQ(approved.status, 302);
  expect_oauth_error(submit_consent(consent), 400, "invalid_request");

  // Refusing sends the user back to the client with access_denied.
  const Consent second = open_consent(registered, pkce::new_verifier());
  const auto denied = submit_consent(second, "deny");
  ASSERT_EQ(denied.status, 302);
  EXPECT_EQ(query_value(denied.headers.value_or("location", ""), "error"), "access_denied");
  EXPECT_EQ(query_value(denied.headers.value_or("location", ""), "state"), "client-state");
}

// An approved provider link opened in another browser (sent to a victim whose
// provider sign-in goes through silently) must not hand the approver's client
// a code for the victim.
TEST_P(OAuthProxyTest, CallbackOnlyCompletesInTheBrowserThatApproved) {
  const auto registered = register_client();
  const auto elsewhere = back_from_google(open_consent(registered, pkce::new_verifier()), /*same_browser=*/false);
  expect_oauth_error(elsewhere, 403, "access_denied");
  EXPECT_TRUE(elsewhere.headers.value_or("location", "").empty());
}

TEST_P(OAuthProxyTest, RefreshRotatesOurTokenAndRenewsGoogles) {
  const auto registered = register_client();
  const Tokens first = sign_in(registered);
  const auto refreshed = token_request(
      {{"grant_type", "refresh_token"}, {"refresh_token", first.refresh_token}, {"client_id", registered.client_id}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(google_.refreshes(), 1u);
  const auto body = refreshed.json_body();
  const std::string access_token(body.at("access_token").as_string());
  EXPECT_NE(access_token, first.access_token);
  EXPECT_NE(body.at("refresh_token").as_string(), first.refresh_token);

  EXPECT_EQ(call_whoami({{"authorization", "Bearer " + access_token}}).status, 200);
  expect_oauth_error(token_request({{"grant_type", "refresh_token"},
                                    {"refresh_token", first.refresh_token},
                                    {"client_id", registered.client_id}}),
                     400, "invalid_grant");
  const auto other = register_client();
  expect_oauth_error(token_request({{"grant_type", "refresh_token"},
                                    {"refresh_token", std::string(body.at("refresh_token").as_string())},
                                    {"client_id", other.client_id}}),
                     400, "invalid_grant");
}

TEST_P(OAuthProxyTest, AnOutageAtGoogleIsAnsweredAsOneAndLeavesTheRefreshTokenUsable) {
  const auto registered = register_client();
  const Tokens first = sign_in(registered);
  const web::Params refresh{
      {"grant_type", "refresh_token"}, {"refresh_token", first.refresh_token}, {"client_id", registered.client_id}};
  google_.fail_next_token_request();
  const auto down = token_request(refresh);
  expect_oauth_error(down, 503, "temporarily_unavailable");
  EXPECT_EQ(down.headers.value_or("retry-after", ""), "5");
  EXPECT_EQ(down.headers.value_or("cache-control", ""), "no-store");

  const auto back = token_request(refresh);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(google_.refreshes(), 1u);
  EXPECT_EQ(call_whoami({{"authorization", "Bearer " + std::string(back.json_body().at("access_token").as_string())}})
                .status,
            200);
}

TEST_P(OAuthProxyTest, AGrantGoogleEndedEndsTheSignIn) {
  const auto registered = register_client();
  const Tokens first = sign_in(registered);
  const web::Params refresh{
      {"grant_type", "refresh_token"}, {"refresh_token", first.refresh_token}, {"client_id", registered.client_id}};
  google_.revoke_all();
  const auto refused = token_request(refresh);
  expect_oauth_error(refused, 400, "invalid_grant");
  EXPECT_EQ(refused.json_body().at("error_description"), "The identity provider refused to refresh the sign-in");
  // Spent: Google is not asked again for a grant it ended.
  const auto again = token_request(refresh);
  expect_oauth_error(again, 400, "invalid_grant");
  EXPECT_EQ(again.json_body().at("error_description"), "Refresh token is invalid or expired");
  EXPECT_FALSE(stored("refresh", first.refresh_token));
}

// Google rotates refresh tokens here, so the new pair's answer is all the
// client could carry on with: a client that never received it presents the
// token it has, and must still be let in with a pair of its own.
TEST_P(OAuthProxyTest, AClientWhoHangsUpDuringARefreshKeepsItsSignIn) {
  google_.rotate_refresh_tokens();
  const auto registered = register_client();
  const Tokens first = sign_in(registered);
  const web::Params refresh{
      {"grant_type", "refresh_token"}, {"refresh_token", first.refresh_token}, {"client_id", registered.client_id}};
  google_.hold_next_refresh();
  const std::size_t seen = google_.server().request_count();
  {
    fakes::RequesterWhoHangsUp leaver([&] { (void)token_request(refresh); });
    ASSERT_TRUE(google_.server().wait_for_requests(seen + 1));
    leaver.hang_up();
    google_.server().release();
  }
  EXPECT_EQ(google_.refreshes(), 1u);

  const auto again = token_request(refresh);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(google_.refreshes(), 2u) << "Google's rotated refresh token was kept for the presented one";
  expect_pair_takes_over(again, refresh, registered);
}

// An answer lost on its way leaves the client with the token it presented:
// presented again, it ends the pair that lost answer carried, which nobody
// holds, instead of leaving it valid until it lapses.
TEST_P(OAuthProxyTest, ARefreshTokenPresentedAgainEndsThePairItsLostAnswerCarried) {
  const auto registered = register_client();
  const Tokens first = sign_in(registered);
  const web::Params refresh{
      {"grant_type", "refresh_token"}, {"refresh_token", first.refresh_token}, {"client_id", registered.client_id}};
  const auto lost = token_request(refresh);
  ASSERT_EQ(lost.status, 200) << lost.body;
  const std::string lost_access(lost.json_body().at("access_token").as_string());
  const std::string lost_refresh(lost.json_body().at("refresh_token").as_string());

  const auto again = token_request(refresh);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(stored("access", lost_access));
  EXPECT_FALSE(stored("refresh", lost_refresh));
  EXPECT_EQ(call_whoami({{"authorization", "Bearer " + lost_access}}).status, 401);
  expect_oauth_error(token_request({{"grant_type", "refresh_token"},
                                    {"refresh_token", lost_refresh},
                                    {"client_id", registered.client_id}}),
                     400, "invalid_grant");

  expect_pair_takes_over(again, refresh, registered);
}

TEST_P(OAuthProxyTest, AGoogleUserOutsideTheAllowedDomainIsRefusedAtTheEndpoint) {
  google_.set_account({"7", "eve@example.com", true, "Eve"});
  const Tokens tokens = sign_in(register_client());
  const auto answer = call_whoami({{"authorization", "Bearer " + tokens.access_token}});
  EXPECT_EQ(answer.status, 401);
  EXPECT_NE(answer.headers.value_or("www-authenticate", "").find("Email domain not allowed"), std::string::npos);
}

TEST_P(OAuthProxyTest, UnknownTokensAreRefusedAndPlatformCredentialsAreAccepted) {
  EXPECT_EQ(call_whoami({{"authorization", "Bearer not-a-token"}}).status, 401);
  // A Google token handed straight to us is not one of our tokens.
  const std::string google_token = google_.issue_access_token({}, kGoogleClientId);
  EXPECT_EQ(call_whoami({{"authorization", "Bearer " + google_token}}).status, 401);

  const std::string user_token = identity_.user_token("ada");
  const auto answer = call_whoami({{"x-api-key", identity_.client_key + ":" + user_token}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(whoami_claims(answer), (json::Object{{"authenticated_via", "vesk"}, {"api_key", identity_.client_key}}));
}

INSTANTIATE_TEST_SUITE_P(Caches, OAuthProxyTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return std::string(info.param); });

// The plugin's routes as MCP tools, as the assembled server offers them: a
// signed-in caller's tool call gets the platform headers the token mapper
// mints (the token it keeps for the user in cache_), and the route acts for
// the user those headers name.
class SignedInToolCallTest : public OAuthProxyTest {
 protected:
  // One route, answering whom the platform takes the caller for, as every
  // route acting for a user resolves it.
  class WhoIsCalling final : public handler::Plugin {
   public:
    explicit WhoIsCalling(const testing::Identity& identity)
        : handler::Plugin({"demo", "1.0", "Who is calling.", ""}, std::make_shared<handler::Router>()),
          callers_(identity.clients, identity.tokens) {
      (void)router()->post("/whoami")(handler::make_route(
          "whoami", "The platform user calling.",
          [this](const handler::ExposedDefaultHeaders& headers) {
            return json::Value(json::Object{{"user_id", callers_.caller(headers).user_id()}});
          },
          {handler::param("headers")}));
    }

   private:
    common::CallerResolver callers_;
  };

  void assemble(const McpSettings& settings) override {
    handler::mcp::McpGenerator generator(settings, proxy_);
    const auto& generated = generator.generate_mcp_servers({"demo"});
    auto mapper = std::make_shared<VeskTokenMapper>(
        cache_, TokenMapperServices{identity_.users, identity_.users, identity_.tokens, identity_.tokens,
                                    identity_.encryption, mapper_config_, identity_.clock.clock()});
    handler_ = std::make_unique<handler::mcp::McpWebAppHandler>(
        root_, generated.mcps, generated.mcp_apps,
        handler::mcp::McpHandlerOptions{.oauth_app = generated.oauth_app,
                                        .authentication_schema = identity_.api_key_schema(),
                                        .token_mapper = std::move(mapper),
                                        .verify_token_service = &identity_.tokens});
    install_oauth_root_routes(*root_, generated.mcp_apps, generated.oauth_app, kBase);
    handler_->initialize_plugin(plugin_);
  }

  // The result of the route's tool for the holder of `access_token`.
  [[nodiscard]] json::Object call_route(const std::string& access_token) const {
    return handler::mcp::testing::RpcClient(root_, "/demo/mcp")
        .call_tool("demo_whoami", {}, {{"authorization", "Bearer " + access_token}});
  }
  // The platform user the route acted for; a failed call ({"error": ...}
  // as the tool's answer) fails the test.
  [[nodiscard]] static std::string user_of(const json::Object& result) {
    const auto answer = json::parse(result.at("content").at(0).at("text").as_string());
    const auto* data = answer.is_object() ? answer.as_object().if_contains("data") : nullptr;
    if (result.at("isError") != false || data == nullptr) {
      ADD_FAILURE() << json::dump(result);
      return {};
    }
    return std::string(data->at("user_id").as_string());
  }

  // Google users become platform users of this client.
  const host::ConfigService mapper_config_{{{"VESK_API_KEY", identity_.client_key}}, false};
  WhoIsCalling plugin_{identity_};
  std::unique_ptr<handler::mcp::McpWebAppHandler> handler_;
};

// Revoking a user's tokens (`admin revoke-tokens`) cuts off the one the
// mapper keeps for the user's sign-in too: signed in again at once, within
// what a server trusts of the user's row without reading it again, the
// user's tool calls act for the user once more, on one fresh token, kept.
TEST_P(SignedInToolCallTest, AUserWhoseTokensWereRevokedSignsInAgainAndCallsTools) {
  const auto registered = register_client();
  const std::string user_id = user_of(call_route(sign_in(registered).access_token));
  ASSERT_FALSE(user_id.empty());
  const std::string key = VeskTokenMapper::build_cache_key(user_id);
  auto kept_token = [&]() -> std::string {
    const auto stored = cache_->get(key);
    return stored ? identity_.encryption.decrypt(*stored) : std::string();
  };
  const std::string revoked = kept_token();
  ASSERT_FALSE(revoked.empty());

  // What the command does.
  (void)identity_.users.revoke_tokens(user_id);
  VeskTokenMapper::forget_kept_token(*cache_, user_id);

  identity_.clock.advance(std::chrono::seconds(1));
  const std::string access_token = sign_in(registered).access_token;
  EXPECT_EQ(user_of(call_route(access_token)), user_id);
  const std::string fresh = kept_token();
  EXPECT_NE(fresh, revoked);
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(user_of(call_route(access_token)), user_id);
  EXPECT_EQ(kept_token(), fresh) << "a fresh token was minted for the next call";
}

INSTANTIATE_TEST_SUITE_P(Caches, SignedInToolCallTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return std::string(info.param); });

// The assembled server as `serve` runs it without Redis, on a data directory
// of its own: stopped and started again on that directory, as a restart or
// an upgrade does, it still knows the clients that registered and the tokens
// it issued.
class OAuthRestartTest : public OAuthProxyTest {
 protected:
  void SetUp() override {
    OAuthProxyTest::SetUp();
    if (IsSkipped()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sign-in-restart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    settings_ = {{"VESK_DATA_DIR", directory_.string()}, {"VESK_WORKER_CONCURRENCY", "2"}};
    {
      // The client signed-in Google users become platform users of.
      const server::HostServices setup(std::make_shared<const host::ConfigService>(settings_, false));
      settings_["VESK_API_KEY"] = setup.create_client_service().create_client("signed-in").api_key;
    }
    settings_["GOOGLE_CLIENT_ID"] = kGoogleClientId;
    settings_["GOOGLE_CLIENT_SECRET"] = "google-secret";
    settings_["VESK_API_URL"] = kBase;
    settings_["VESK_UPSTREAM_REMAP"] = google_.remap();
    start();
  }

  void TearDown() override {
    stop();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  void start() {
    services_ = std::make_unique<server::HostServices>(std::make_shared<const host::ConfigService>(settings_, false));
    server_ = std::make_unique<server::ConnectorServer>(*services_, mcp_sign_in::testing::oauth_demo_plugins());
    root_ = server_->app();
  }

  void stop() {
    root_.reset();
    server_.reset();
    services_.reset();
  }

  // A call of the plugin's MCP server that only a signed-in caller may make.
  [[nodiscard]] web::Response ping(const std::string& access_token) const {
    return client().post("/demo/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                         {{"content-type", "application/json"},
                          {"accept", "application/json, text/event-stream"},
                          {"authorization", "Bearer " + access_token}});
  }

  std::filesystem::path directory_;
  std::map<std::string, std::string> settings_;
  std::unique_ptr<server::HostServices> services_;
  std::unique_ptr<server::ConnectorServer> server_;
};

TEST_P(OAuthRestartTest, ARestartOnTheSameDataDirectorySignsNoOneOut) {
  const auto registered = register_client();
  const Tokens tokens = sign_in(registered);
  ASSERT_FALSE(tokens.refresh_token.empty());
  ASSERT_EQ(ping(tokens.access_token).status, 200);

  stop();
  start();
  EXPECT_EQ(ping(tokens.access_token).status, 200) << "the access token is no longer known";
  const web::Params refresh{{"grant_type", "refresh_token"},
                            {"refresh_token", tokens.refresh_token},
                            {"client_id", registered.client_id}};
  const auto refreshed = token_request(refresh);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;

  // The pair the refresh gave outlives the next restart too, and takes over.
  stop();
  start();
  expect_pair_takes_over(refreshed, refresh, registered);
}

INSTANTIATE_TEST_SUITE_P(Embedded, OAuthRestartTest, ::testing::Values("memory"));

}  // namespace
}  // namespace vesk::mcp_sign_in
