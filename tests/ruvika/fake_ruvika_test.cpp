// The HR service fake refuses what the service refuses, so a test against it
// fails where the service would: client authentication, the form, the tenant
// a code or token belongs to, spent codes and refresh tokens, bearer tokens.

#include "host/crypto/base64.hpp"
#include "ruvika/ruvika_env.hpp"

#include <gtest/gtest.h>

namespace vesk::ruvika {
namespace {

using testing::kClientId;
using testing::kClientSecret;
using testing::kRedirectUri;

class FakeRuvikaTest : public ::testing::Test {
 protected:
  // A fresh authorization code of the fake's current account ("acme").
  std::string code() {
    http::Request authorize;
    authorize.url = env_.settings.authorization_url;
    authorize.query = {{"response_type", "code"},
                       {"client_id", kClientId},
                       {"redirect_uri", kRedirectUri},
                       {"scope", "all"},
                       {"state", "s"}};
    const std::string location = env_.http->perform(authorize).header("Location").value_or("");
    const auto at = location.find("code=") + 5;
    return location.substr(at, location.find('&', at) - at);
  }

  static std::string basic(const std::string& secret = kClientSecret) {
    return "Basic " + host::crypto::base64_encode(std::string(kClientId) + ":" + secret);
  }

  http::Response token(const http::Params& form, const std::string& tenant = "acme",
                       const std::string& authorization = basic()) {
    http::Request request;
    request.method = "POST";
    request.url = env_.settings.base_url + "/oauth/token";
    if (!authorization.empty()) request.headers.set("Authorization", authorization);
    request.headers.set("Tenant", tenant);
    request.body = http::FormBody{form};
    return env_.http->perform(request);
  }

  testing::RuvikaEnv env_;
};

TEST_F(FakeRuvikaTest, RefusesWhatTheServiceRefuses) {
  env_.fake.set_account("acme", testing::RuvikaEnv::fake_user());
  const auto exchange = [this](const std::string& code) {
    return http::Params{{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirectUri}};
  };
  // A linked account: a live access token and the latest refresh token.
  const json::Value issued = token(exchange(code())).json();
  const std::string access(issued.at("access_token").as_string());
  const std::string refresh(issued.at("refresh_token").as_string());

  struct Case {
    const char* name;
    http::Response answer;
    int status;
  };
  const std::string spent = code();
  ASSERT_EQ(token(exchange(spent)).status, 200);
  http::Request json_body;
  json_body.method = "POST";
  json_body.url = env_.settings.base_url + "/oauth/token";
  json_body.headers.set("Authorization", basic());
  json_body.headers.set("Tenant", "acme");
  json_body.body = http::JsonBody{json::Object{{"grant_type", "authorization_code"}, {"code", code()}}};
  const auto users_me = [this](const std::string& authorization, const std::string& tenant) {
    http::Request request;
    request.url = env_.settings.base_url + "/v1/users/me";
    if (!authorization.empty()) request.headers.set("Authorization", authorization);
    request.headers.set("Tenant", tenant);
    return env_.http->perform(request);
  };
  const auto authorize = [this](http::Params query) {
    http::Request request;
    request.url = env_.settings.authorization_url;
    request.query = std::move(query);
    return env_.http->perform(request);
  };
  http::Params with_client = exchange(code());
  with_client.emplace_back("client_id", kClientId);
  http::Params extra = exchange(code());
  extra.emplace_back("scope", "all");

  const Case cases[] = {
      {"no client authentication", token(exchange(code()), "acme", ""), 401},
      {"wrong client secret", token(exchange(code()), "acme", basic("guess")), 401},
      {"JSON body", env_.http->perform(json_body), 415},
      {"client id in the form", token(with_client), 400},
      {"a field the exchange does not take", token(extra), 400},
      {"code of another tenant", token(exchange(code()), "globex"), 400},
      {"no tenant", token(exchange(code()), ""), 400},
      {"another redirect URI",
       token({{"grant_type", "authorization_code"}, {"code", code()}, {"redirect_uri", "https://evil.example/cb"}}),
       400},
      {"spent code", token(exchange(spent)), 400},
      {"unknown grant", token({{"grant_type", "password"}, {"code", code()}}), 400},
      {"refresh token of another tenant", token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}}, "globex"),
       400},
      {"unknown refresh token", token({{"grant_type", "refresh_token"}, {"refresh_token", "rv-refresh-x"}}), 400},
      {"user lookup without a bearer token", users_me("", "acme"), 401},
      {"user lookup with an unknown token", users_me("Bearer rv-access-x", "acme"), 401},
      {"user lookup in another tenant", users_me("Bearer " + access, "globex"), 403},
      {"authorization without state",
       authorize({{"response_type", "code"}, {"client_id", kClientId}, {"redirect_uri", kRedirectUri}, {"scope", "all"}}),
       400},
      {"authorization of another client",
       authorize({{"response_type", "code"}, {"client_id", "other"}, {"redirect_uri", kRedirectUri}, {"scope", "all"},
                  {"state", "s"}}),
       400},
      {"authorization of another scope",
       authorize({{"response_type", "code"}, {"client_id", kClientId}, {"redirect_uri", kRedirectUri},
                  {"scope", "users:read"}, {"state", "s"}}),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status) << c.answer.body;
    // Refusals carry the service's {"message": ...}.
    EXPECT_TRUE(c.answer.json().as_object().contains("message")) << c.answer.body;
  }
  // What was not refused still works: the token, then its rotation.
  EXPECT_EQ(users_me("Bearer " + access, "acme").status, 200);
  const auto rotated = token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  EXPECT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}}).status, 400) << "a spent refresh token";
}

}  // namespace
}  // namespace vesk::ruvika
