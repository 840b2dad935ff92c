#include "client_fixture.hpp"
#include "google/client/endpoints.hpp"
#include "google/client/errors.hpp"
#include "google/client/web_flow.hpp"

namespace vesk::google::client {
namespace {

class WebFlowTest : public GoogleClientTest {
 protected:
  WebFlow flow(std::string secret = {}) {
    return WebFlow({fake.client_id(), secret.empty() ? fake.client_secret() : secret, std::string(kAuthUri),
                    std::string(kTokenUri)},
                   {"openid", "https://www.googleapis.com/auth/userinfo.email"},
                   "https://vesk.example/connectors/google/success-authorize-callback");
  }

  // Follows the consent page as the user's browser would; answers the code.
  std::string consent(const std::string& authorization_url) {
    const http::Response page = http->perform({.url = authorization_url});
    EXPECT_EQ(page.status, 302);
    const std::string location = page.header("Location").value_or("");
    const auto at = location.find("code=");
    if (at == std::string::npos) return {};
    const auto end = location.find('&', at);
    std::string code = location.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
    // The fake's codes are "4/..." written as "4%2F...".
    if (const auto slash = code.find("%2F"); slash != std::string::npos) code.replace(slash, 3, "/");
    return code;
  }
};

TEST_F(WebFlowTest, AuthorizationUrlCarriesClientRedirectScopesAndOptions) {
  const std::string url = flow().authorization_url(
      {.access_type = "offline", .include_granted_scopes = "false", .prompt = "consent", .state = "c3Q="});
  EXPECT_EQ(url,
            "https://accounts.google.com/o/oauth2/auth?response_type=code&client_id=" + fake.client_id() +
                "&redirect_uri=https%3A%2F%2Fvesk.example%2Fconnectors%2Fgoogle%2Fsuccess-authorize-callback"
                "&scope=openid%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email&state=c3Q%3D"
                "&access_type=offline&include_granted_scopes=false&prompt=consent");
  EXPECT_EQ(url.find("code_challenge"), std::string::npos);
}

TEST_F(WebFlowTest, CodeExchangeGivesARefreshableCredentialOnce) {
  fake.set_consenting_account("ada@example.com");
  const std::string code =
      consent(flow().authorization_url({.access_type = "offline", .prompt = "consent", .state = "s"}));
  ASSERT_FALSE(code.empty());
  // A new flow object completes the exchange: nothing survives between the halves.
  const UserCredentials credentials = flow().fetch_token(*http, code);
  ASSERT_TRUE(credentials.token().has_value());
  EXPECT_TRUE(fake.is_active(*credentials.token()));
  EXPECT_TRUE(credentials.refresh_token().has_value());
  EXPECT_TRUE(credentials.expiry().has_value());
  EXPECT_EQ(credentials.scopes(),
            (std::vector<std::string>{"openid", "https://www.googleapis.com/auth/userinfo.email"}));
  EXPECT_EQ(credentials.client_id(), fake.client_id());
  EXPECT_THROW((void)flow().fetch_token(*http, code), GoogleAuthError);  // codes are single-use
}

TEST_F(WebFlowTest, ExchangeRefusals) {
  fake.set_consenting_account("ada@example.com");
  struct Case {
    const char* name;
    bool use_code;
    std::string secret;
    const char* message;
  };
  const Case kCases[]{
      {"missing code", false, "", "The authorization answer has no code"},
      {"wrong client secret", true, "not-the-secret", "Exchanging the authorization code failed: invalid_client"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> code;
    if (c.use_code) code = consent(flow().authorization_url({.state = "s"}));
    try {
      (void)flow(c.secret).fetch_token(*http, code);
      ADD_FAILURE() << "exchange succeeded";
    } catch (const host::VeskException& e) {
      // A wrong secret is the server's own client refused: its settings are at fault.
      EXPECT_EQ(e.status_code(), c.secret.empty() ? 401 : 500);
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find(c.secret.empty() ? "\x01" : c.secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vesk::google::client
