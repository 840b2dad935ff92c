#pragma once
// A loopback HR service ("ruvika") that checks what we send as the real one
// would:
//
//   GET  /oauth/authorize  response_type=code, client_id, redirect_uri,
//                          scope=all, state -> 302 to redirect_uri with code,
//                          state and tenant (tenant left out when asked)
//   POST /oauth/token      HTTP Basic client authentication only (client id
//                          or secret in the form is refused), "Tenant" header
//                          equal to the grant's tenant, form-encoded:
//                          grant_type=authorization_code with exactly code and
//                          redirect_uri (the one the code was issued for), or
//                          grant_type=refresh_token with the refresh token
//                          issued last (refresh tokens rotate; a spent one is
//                          refused, unless the answer hands out no new
//                          one). Answers access_token, refresh_token,
//                          token_type, expires_in, scope.
//   GET  /v1/users/me      "Authorization: Bearer <access token>" and the
//                          token's "Tenant" -> the user; an expired or unknown
//                          token -> 401 {"message": "Invalid token"}
//
// Failures answer {"message": ...} like the service.

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::fakes {

class FakeRuvika {
 public:
  FakeRuvika(std::string client_id, std::string client_secret);

  [[nodiscard]] FakeServer& server() noexcept { return server_; }
  [[nodiscard]] std::string base_url() const { return server_.base_url(); }

  // Tenant and user of the next authorization.
  void set_account(std::string tenant, json::Object user);
  // The next authorization redirects without "tenant".
  void omit_tenant_next();

  // Every access token issued so far stops working.
  void expire_access_tokens();
  // Refreshing answers 400 {"message": "jwt expired"} from now on (or no longer).
  void expire_refresh_tokens(bool expired = true);
  // The next refresh answers this instead of new tokens (nothing is rotated).
  void answer_next_refresh(Reply reply);
  // The next refresh is carried out (the old refresh token spent, new
  // tokens issued), but its answer is first changed by `change`, as a
  // service that leaves members out of it. An answer left without the
  // refresh token issued hands none out: the old one stays valid.
  void change_next_refresh(std::function<void(json::Object&)> change);
  // Refresh requests block until released (FakeServer::release).
  void hold_refreshes(bool hold);

  [[nodiscard]] std::size_t refreshes() const;          // refresh requests that got new tokens
  [[nodiscard]] std::size_t refused_refreshes() const;  // refresh requests refused
  [[nodiscard]] std::size_t user_lookups() const;       // successful GET /v1/users/me

 private:
  struct Grant {
    std::string tenant;
    json::Object user;
    std::string redirect_uri;
  };
  struct Session {
    std::string tenant;
    json::Object user;
    bool expired = false;
  };

  Reply authorize(const RecordedRequest& request);
  Reply token(const RecordedRequest& request);
  Reply users_me(const RecordedRequest& request);
  // Issues a token pair for a session under the lock.
  Reply issue(const std::string& tenant, const json::Object& user);

  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  std::string tenant_ = "acme";
  json::Object user_;
  bool omit_tenant_ = false;
  bool refresh_expired_ = false;
  bool hold_ = false;
  std::optional<Reply> next_refresh_;
  std::function<void(json::Object&)> change_next_refresh_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Session> access_tokens_;
  std::map<std::string, Session> refresh_tokens_;  // only the latest of each session
  std::size_t counter_ = 0;
  std::size_t refreshes_ = 0;
  std::size_t refused_refreshes_ = 0;
  std::size_t user_lookups_ = 0;
  FakeServer server_;  // last: its handlers use the members above
};

}  // namespace vesk::fakes
