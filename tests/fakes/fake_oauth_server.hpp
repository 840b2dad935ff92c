#pragma once
// A loopback OAuth 2.0 authorization server (authorization-code grant) with
// one user-info endpoint, for tests of account linking:
//
//   GET  /authorize  client_id, redirect_uri, response_type=code, state
//                    -> 302 to redirect_uri with code and state (or with
//                       error and state once deny_next() was called)
//   POST /token      form: grant_type=authorization_code, code, redirect_uri,
//                    client_id, client_secret -> {"access_token", "token_type",
//                    "scope"}; a code is good for one exchange only
//   GET  /user       Authorization: Bearer <access token> -> {"login": ...}

#include "fakes/fake_server.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk::fakes {

class FakeOAuthServer {
 public:
  FakeOAuthServer(std::string client_id, std::string client_secret);

  [[nodiscard]] FakeServer& server() noexcept { return server_; }
  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] std::string remap_entry(std::string_view host) const { return server_.remap_entry(host); }

  // The account the next authorization stands for.
  void set_account(std::string login);
  // The next authorization is refused with this OAuth error ("access_denied").
  void deny_next(std::string error);

  // Successful code exchanges so far.
  [[nodiscard]] std::size_t tokens_issued() const;

 private:
  struct Grant {
    std::string login;
    std::string redirect_uri;
  };

  Reply authorize(const RecordedRequest& request);
  Reply token(const RecordedRequest& request);
  Reply user(const RecordedRequest& request);

  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  std::string account_ = "octocat";
  std::string denial_;
  std::map<std::string, Grant> codes_;          // unused codes
  std::map<std::string, std::string> tokens_;   // access token -> login
  std::size_t issued_ = 0;
  std::size_t counter_ = 0;
  FakeServer server_;  // last: its handlers use the members above
};

}  // namespace vesk::fakes
