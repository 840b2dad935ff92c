// The fake must refuse what Google refuses, or the tests built on it would
// pass against behaviour no real deployment sees.

#include "client_fixture.hpp"
#include "fakes/google_refusal.hpp"
#include "google/client/service_account.hpp"
#include "json/json.hpp"

namespace vesk::google::client {
namespace {

class FakeGoogleTest : public GoogleClientTest {};

TEST_F(FakeGoogleTest, RefusesMissingDeadAndUnderprivilegedTokens) {
  fake.set_user_groups("ada@example.com", {});
  const std::string user_token = fake.issue_access_token("ada@example.com");
  const std::string dead_token = fake.issue_access_token("ada@example.com");
  fake.expire_access_token(dead_token);
  const auto key = ServiceAccountKey::from_json(json::parse(fake.service_account_key_json()).as_object());
  const std::vector<std::string> scopes{std::string(fakes::FakeGoogle::kGroupReadonlyScope)};
  const std::string undelegated = ServiceAccountCredentials(key, scopes).token_for_request(*http);
  const std::string no_scope = ServiceAccountCredentials(key, {"https://www.googleapis.com/auth/drive"})
                                   .with_subject("admin@example.com")
                                   .token_for_request(*http);
  const std::string delegated = ServiceAccountCredentials(key, scopes).with_subject("admin@example.com")
                                    .token_for_request(*http);
  struct Case {
    const char* name;
    const char* url;
    std::string authorization;
    int status;
  };
  const std::string groups = "https://admin.googleapis.com/admin/directory/v1/groups?userKey=ada%40example.com";
  const Case kCases[]{
      {"user info without bearer", "https://www.googleapis.com/oauth2/v2/userinfo", "", 401},
      {"user info with a dead token", "https://www.googleapis.com/oauth2/v2/userinfo", "Bearer " + dead_token, 401},
      {"user info", "https://www.googleapis.com/oauth2/v2/userinfo", "Bearer " + user_token, 200},
      {"groups for a user token", groups.c_str(), "Bearer " + user_token, 403},
      {"groups without delegation", groups.c_str(), "Bearer " + undelegated, 403},
      {"groups without the scope", groups.c_str(), "Bearer " + no_scope, 403},
      {"groups", groups.c_str(), "Bearer " + delegated, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request request{.url = c.url};
    if (!c.authorization.empty()) request.headers.set("Authorization", c.authorization);
    EXPECT_EQ(http->perform(request).status, c.status);
  }
  const auto info = http->perform({.url = "https://oauth2.googleapis.com/tokeninfo?access_token=" + user_token});
  EXPECT_EQ(info.json().at("email"), json::Value("ada@example.com"));
  EXPECT_EQ(http->perform({.url = "https://oauth2.googleapis.com/tokeninfo?access_token=" + dead_token}).status, 400);
}

TEST_F(FakeGoogleTest, ParametersNoMethodDefinesGetGooglesInvalidPayloadAnswer) {
  fake.set_user_groups("ada@example.com", {});
  const auto key = ServiceAccountKey::from_json(json::parse(fake.service_account_key_json()).as_object());
  const std::string delegated =
      ServiceAccountCredentials(key, {std::string(fakes::FakeGoogle::kGroupReadonlyScope)})
          .with_subject("admin@example.com")
          .token_for_request(*http);
  const std::string user_token = fake.issue_access_token("ada@example.com");
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string unknown;  // empty: accepted
  };
  const std::string groups = "https://admin.googleapis.com/admin/directory/v1/groups?userKey=ada%40example.com";
  const Case kCases[]{
      {"user info", "https://www.googleapis.com/oauth2/v2/userinfo?fields=email", user_token, ""},
      {"user info with a parameter it lacks", "https://www.googleapis.com/oauth2/v2/userinfo?personFields=x",
       user_token, "personFields"},
      {"groups", groups + "&maxResults=10&prettyPrint=false", delegated, ""},
      {"groups with a parameter they lack", groups + "&pageSize=10", delegated, "pageSize"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request request{.url = c.url};
    request.headers.set("Authorization", "Bearer " + c.token);
    const http::Response answer = http->perform(request);
    if (c.unknown.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
    } else {
      EXPECT_TRUE(fakes::is_invalid_payload(answer.status, answer.body, fakes::unknown_param_message(c.unknown)));
    }
  }
}

}  // namespace
}  // namespace vesk::google::client
