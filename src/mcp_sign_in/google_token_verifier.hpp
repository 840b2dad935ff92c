#pragma once
// Checks a Google OAuth access token with Google itself: the token-info
// endpoint says whom the token was issued to (its audience must be our own
// client id, so a token minted for another application is never accepted)
// and which scopes it holds; the user-info endpoint says who signed in. Both
// calls together get one time limit.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_protocol/auth_provider.hpp"

namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::mcp_sign_in {

class GoogleTokenVerifier final : public mcp_protocol::TokenVerifier {
 public:
  static constexpr std::string_view kTokenInfoUrl = "https://oauth2.googleapis.com/tokeninfo";
  static constexpr std::string_view kUserInfoUrl = "https://www.googleapis.com/oauth2/v3/userinfo";
  static constexpr std::chrono::seconds kDefaultTimeout{10};

  // `client_id`: our GOOGLE_CLIENT_ID, the only audience accepted.
  GoogleTokenVerifier(std::shared_ptr<http::Client> http, std::string client_id,
                      std::vector<std::string> required_scopes = {},
                      std::chrono::milliseconds timeout = kDefaultTimeout);

  // The record of a valid token of our audience, or nullptr. Its scopes are the
  // token's own; its claims hold "sub", "email", "email_verified" (when Google
  // states it), "name", "picture" and "google_user_data" (the user-info
  // answer). Google being unreachable or slow counts as a refusal.
  [[nodiscard]] std::shared_ptr<mcp_protocol::AccessToken> verify_token(std::string_view token,
                                                                    const web::Request& request) override;

 private:
  std::shared_ptr<http::Client> http_;
  std::string client_id_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vesk::mcp_sign_in
