// The token exchange of a confidential client that sends its credentials in
// the form body: what goes out, and how each kind of answer comes back, with
// no secret in any error.

#include "common/oauth/token_refresh.hpp"
#include "common/oauth/token_request.hpp"
#include "fakes/fake_server.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "http/client.hpp"

#include <gtest/gtest.h>

namespace vesk::common::oauth {
namespace {

TEST(TokenExchangeTest, SendsTheClientInTheBodyAndReadsEachKindOfAnswer) {
  fakes::FakeServer provider;
  const auto http = http::make_http_client(
      host::ConfigService({{"VESK_UPSTREAM_REMAP", provider.remap_entry("id.example.test")}}, false));
  const auto request = [](const std::string& path) {
    return client_secret_post_request("https://id.example.test" + path, {{"code", "c1"}}, "app", "s3cret",
                                      std::chrono::seconds(2));
  };

  provider.on("POST", "/ok", fakes::Reply::json(json::Object{{"access_token", "t"}, {"scope", "a,b"}}));
  EXPECT_EQ(exchange_token(*http, request("/ok"), "Provider").at("scope"), json::Value("a,b"));
  const auto sent = provider.requests().back();
  EXPECT_EQ(sent.target, "/ok");
  EXPECT_EQ(fakes::pair_value(sent.form(), "client_secret"), "s3cret");
  EXPECT_EQ(fakes::pair_value(sent.form(), "code"), "c1");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_FALSE(sent.has_header("Authorization"));

  struct Case {
    const char* path;
    fakes::Reply reply;
    int status;  // 0: an incomplete token answer
  };
  const Case cases[] = {
      {"/refused", fakes::Reply::json(json::Object{{"error", "s3cret"}}, 401), 502},
      {"/not-json", fakes::Reply::text("access_token=s3cret"), 502},
      {"/no-token", fakes::Reply::json(json::Object{{"error", "bad_verification_code"}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    provider.on("POST", c.path, c.reply);
    try {
      (void)exchange_token(*http, request(c.path), "Provider");
      ADD_FAILURE() << "accepted";
    } catch (const host::VeskException& error) {
      EXPECT_EQ(error.status_code(), c.status);
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos);
    } catch (const IncompleteTokenAnswer&) {
      EXPECT_EQ(c.status, 0);
    }
  }
}

}  // namespace
}  // namespace vesk::common::oauth
