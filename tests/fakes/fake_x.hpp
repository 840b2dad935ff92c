#pragma once
// A loopback X (authorization page and API v2) that checks what we send as X
// would:
//
//   GET  /i/oauth2/authorize   response_type=code, client_id, redirect_uri,
//                              scope, state, code_challenge (43 characters),
//                              code_challenge_method=S256 -> 302 with code, state
//   POST /2/oauth2/token       Basic client authentication; form
//                              authorization_code (code, grant_type,
//                              code_verifier whose S256 is the challenge,
//                              redirect_uri as authorized) or refresh_token
//                              (grant_type, refresh_token: the latest one,
//                              refresh tokens rotate)
//   POST /2/oauth2/revoke      Basic; token, token_type_hint
//   GET  /2/tweets/search/recent, /2/tweets, /2/users/{id},
//        /2/users/by/username/{username}, /2/users, /2/users/by, /2/users/me
//                              "Authorization: Bearer <live access token>";
//                              only the parameters each endpoint takes, no
//                              empty value, only the values X knows in the
//                              field lists, expansions and sort_order, ids of
//                              1-19 digits, user names of 1-15 word
//                              characters, at most 100 of either, RFC 3339
//                              times, max_results 10-100, a query of at most
//                              512 characters: else 400 in X's invalid-request
//                              shape naming the parameter. Answers hold only
//                              the fields asked for (plus id and text / id,
//                              name, username), missing ids as "errors".

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::fakes {

class FakeX {
 public:
  FakeX(std::string client_id, std::string client_secret);
  // Lets a hung revocation go before the server stops.
  ~FakeX();
  FakeX(const FakeX&) = delete;
  FakeX& operator=(const FakeX&) = delete;

  [[nodiscard]] FakeServer& server() noexcept { return server_; }
  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  // VESK_UPSTREAM_REMAP entries for x.com and api.x.com.
  [[nodiscard]] std::string remap() const;

  // Posts (id, text, author_id, conversation_id, created_at,
  // referenced_tweets, lang) and users (id, name, username) X knows.
  void add_post(json::Object post);
  void add_user(json::Object user);
  // The account the next authorization stands for (a user id added before).
  void set_account(std::string user_id);

  void expire_access_tokens();
  // The next API call (not the OAuth endpoints) that X would serve gets this
  // answer instead; calls X refuses are refused as before.
  void answer_next_api_call(Reply reply);
  // Revocation answers this status from now on (200 by default).
  void set_revoke_status(int status);
  // While held, refresh requests are carried out as they arrive (the old
  // refresh token spent, the new pair live) and answered once the hold ends,
  // as an X whose answer is slow to come back.
  void hold_refreshes(bool hold);
  // While held, revocations wait, not carried out, until the hold ends, then
  // are carried out and answered as set.
  void hold_revocations(bool hold);
  // While revocations are held, the next `count` of them (those waiting
  // first) go on as if they were not.
  void let_revocations_through(std::size_t count);
  // The "expires_in" of the pairs refresh grants issue from now on (7200 at
  // first; 0 makes each due for renewal at once).
  void set_refresh_lifetime(int seconds);
  // The next revocation with this token_type_hint ("access_token",
  // "refresh_token") is taken and left unanswered, and not carried out, until
  // end_hung_revocation (or a minute), as an X that hangs on one revocation.
  // FakeServer::release() does not end it.
  void hang_next_revocation(std::string hint);
  void end_hung_revocation();

  [[nodiscard]] std::size_t refreshes() const;
  [[nodiscard]] std::size_t refused_refreshes() const;
  // Tokens revoked so far, in order.
  [[nodiscard]] std::vector<std::string> revoked() const;
  [[nodiscard]] bool is_live_access_token(const std::string& token) const;
  // The access and refresh token of the pair X issued last.
  [[nodiscard]] std::pair<std::string, std::string> last_issued() const;

 private:
  struct Grant {
    std::string user_id;
    std::string redirect_uri;
    std::string challenge;
    std::string scope;
  };
  struct Session {
    std::string user_id;
    std::string scope;
    bool expired = false;
  };

  Reply authorize(const RecordedRequest& request);
  Reply token(const RecordedRequest& request);
  Reply revoke(const RecordedRequest& request);
  // Returns once `held` (a hold flag) is false, or after a minute.
  void wait_while(const bool& held);
  // The session of the request's bearer token, or the refusal to answer.
  std::optional<Reply> refuse_caller(const RecordedRequest& request, Session* session) const;
  // The answer_next_api_call reply, once, for a call X would have served.
  std::optional<Reply> take_injected_reply();
  Reply issue(const Session& session, int lifetime = 7200);
  Reply search(const RecordedRequest& request);
  Reply tweets(const RecordedRequest& request);
  Reply users(const RecordedRequest& request, std::string_view by);

  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  std::vector<json::Object> posts_;
  std::vector<json::Object> users_;
  std::string account_;
  bool hold_ = false;
  bool hold_revocations_ = false;
  std::size_t revocations_let_through_ = 0;
  int refresh_lifetime_ = 7200;
  std::condition_variable hold_ended_;
  int revoke_status_ = 200;
  std::optional<Reply> next_api_reply_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Session> access_tokens_;
  std::map<std::string, Session> refresh_tokens_;
  std::vector<std::string> revoked_;
  std::size_t counter_ = 0;
  std::size_t last_issued_ = 0;
  std::size_t refreshes_ = 0;
  std::size_t refused_refreshes_ = 0;
  std::mutex hang_mutex_;
  std::condition_variable hang_ended_;
  std::optional<std::string> hang_hint_;
  bool hanging_ = false;
  FakeServer server_;  // last: its handlers use the members above
};

}  // namespace vesk::fakes
