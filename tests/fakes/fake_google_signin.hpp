#pragma once
// A loopback stand-in for Google sign-in, all on one server so one remap
// entry per Google host points everything here:
//
//   GET  /o/oauth2/v2/auth          (accounts.google.com) client_id,
//        redirect_uri, response_type=code, scope, state, code_challenge,
//        code_challenge_method=S256 -> 302 to redirect_uri with code and state
//        (or error=access_denied after deny_next())
//   POST /token                     (oauth2.googleapis.com) authorization_code
//        with client secret and PKCE verifier, or refresh_token -> tokens
//        (with a new refresh token, the old one refused from then on, after
//        rotate_refresh_tokens())
//   GET|POST /tokeninfo             (oauth2.googleapis.com) access_token ->
//        {"aud", "azp", "scope", "exp", "expires_in", "sub", "email",
//        "email_verified"} as Google writes them (numbers and booleans as text)
//   GET  /oauth2/v3/userinfo        (www.googleapis.com) Bearer token ->
//        {"sub", "email", "email_verified", "name", "picture"}
//
// Codes are single-use; every access token belongs to the account that was
// current when it was issued.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.hpp"

namespace vesk::fakes {

class FakeGoogleSignIn {
 public:
  struct Account {
    std::string sub = "10001";
    std::string email = "ada@vesk.io";
    // Nothing: Google says nothing about it.
    std::optional<bool> email_verified = true;
    std::string name = "Ada Lovelace";
  };

  FakeGoogleSignIn(std::string client_id, std::string client_secret);

  [[nodiscard]] FakeServer& server() noexcept { return server_; }
  // The VESK_UPSTREAM_REMAP value sending all three Google hosts here.
  [[nodiscard]] std::string remap() const;

  // Who signs in from now on.
  void set_account(Account account);
  // The next authorization is refused with access_denied.
  void deny_next();
  // Refreshes hand out a new refresh token and refuse the old one from then
  // on (invalid_grant), as a provider that rotates them does.
  void rotate_refresh_tokens();
  // The next token request is answered 503, as Google's front end answers
  // while the service is down; nothing is exchanged.
  void fail_next_token_request();
  // The next refresh waits for server().release() before it is answered.
  void hold_next_refresh();
  // Every grant ends, as when the user revokes the app's access: refreshes
  // are refused with invalid_grant from then on.
  void revoke_all();

  // A token Google would accept for `account`, issued to `audience`.
  [[nodiscard]] std::string issue_access_token(const Account& account, const std::string& audience,
                                               const std::string& scope = kDefaultScope);

  // The query of every authorization request, in order.
  [[nodiscard]] std::vector<Pairs> authorizations() const;
  [[nodiscard]] std::size_t token_exchanges() const;
  [[nodiscard]] std::size_t refreshes() const;

  static constexpr const char* kDefaultScope =
      "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile";

 private:
  struct Grant {
    Account account;
    std::string redirect_uri;
    std::string code_challenge;
    std::string scope;
  };
  struct Issued {
    Account account;
    std::string audience;
    std::string scope;
  };

  Reply authorize(const RecordedRequest& request);
  Reply token(const RecordedRequest& request);
  Reply tokeninfo(const RecordedRequest& request);
  Reply userinfo(const RecordedRequest& request);
  // Caller holds mutex_.
  std::string new_access_token(const Issued& issued);

  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  Account account_;
  bool deny_next_ = false;
  bool rotate_ = false;
  std::size_t counter_ = 0;
  std::size_t exchanges_ = 0;
  std::size_t refreshes_ = 0;
  std::vector<Pairs> authorizations_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Issued> access_tokens_;
  std::map<std::string, Issued> refresh_tokens_;
  FakeServer server_;  // last: its handlers use the members above
};

}  // namespace vesk::fakes
