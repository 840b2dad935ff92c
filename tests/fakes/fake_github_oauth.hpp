#pragma once
// GitHub's OAuth App web flow on loopback: the authorization page on
// github.com (answers the browser with a redirect carrying a single-use code,
// or GitHub's "access_denied"), the code exchange (403 without a User-Agent;
// client id and secret read from the form body only; a secret in the URL is
// refused, as is a redirect URI other than the one authorised; a bad code is
// answered 200 with "bad_verification_code", as GitHub does) and GET /user on
// the API fake for the tokens it grants, which the API fake accepts too.

#include "fakes/fake_github.hpp"
#include "fakes/fake_server.hpp"

#include <memory>
#include <string>

namespace vesk::fakes {

class FakeGithubOAuth {
 public:
  // Registers GET /user on `api`, which must outlive this fake.
  explicit FakeGithubOAuth(FakeGithub& api);
  ~FakeGithubOAuth();
  FakeGithubOAuth(const FakeGithubOAuth&) = delete;
  FakeGithubOAuth& operator=(const FakeGithubOAuth&) = delete;

  [[nodiscard]] FakeServer& server();
  // VESK_UPSTREAM_REMAP entries for github.com and api.github.com.
  [[nodiscard]] std::string remap() const;

  // Who signs in at the next authorization, and the scopes GitHub grants.
  void set_account(const std::string& login, std::string granted_scope = "repo,project,read:user,read:org");
  // The next authorization is declined by the user.
  void deny_next();
  // The next code exchange answers this JSON with status 200 instead of a token.
  void answer_next_exchange(json::Value answer);

  // Tokens granted so far.
  [[nodiscard]] std::size_t grants() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeGithub& api_;
  FakeServer server_;
};

}  // namespace vesk::fakes
