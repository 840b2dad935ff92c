#pragma once
// A loopback Google: OAuth 2.0 consent and token endpoints, revocation,
// user info, token info and the Admin Directory groups list. It refuses what
// Google would refuse (wrong client secret, a reused or foreign code, a JWT
// assertion that its trusted key did not sign, a missing or dead bearer
// token, a query parameter the user-info or groups method does not define),
// so tests see the failures real users would.
//
// Every Google host is remapped onto one FakeServer; fakes of further Google
// APIs register their routes on server() behind guarded(), and answer with
// api_error() and the other replies below as Google would.

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fakes {

struct FakeGoogleAccount {
  std::string email;
  std::string id;  // Google's account id; made up from the e-mail when empty
  std::string name;
  std::string given_name;
  std::string family_name;
};

// Who a live access token acts for.
struct FakeGoogleToken {
  std::string email;  // the user, or the service account's subject (its own e-mail without one)
  std::vector<std::string> scopes;
  bool service_account = false;
  std::string subject;  // delegated user of a service-account token, or empty
};

// A route of a Google API fake, reached once the bearer token passed.
using GoogleHandler = std::function<Reply(const RecordedRequest&, const FakeGoogleToken&)>;

// A request to Google's token endpoint; one of them that refreshes a token.
// What the Google fakes fail or hold at their front door.
[[nodiscard]] bool google_token_request(const RecordedRequest& request);
[[nodiscard]] bool google_refresh_request(const RecordedRequest& request);

class FakeGoogle {
 public:
  static constexpr std::string_view kServiceAccountEmail = "vesk-test@fake-project.iam.gserviceaccount.com";
  static constexpr std::string_view kGroupReadonlyScope =
      "https://www.googleapis.com/auth/admin.directory.group.readonly";

  // Starts the server and makes the trusted service-account key.
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  [[nodiscard]] FakeServer& server();
  // VESK_UPSTREAM_REMAP entries sending every Google host here.
  [[nodiscard]] std::string remap() const;
  // A real Google URL as the fake serves it (to follow a consent link).
  [[nodiscard]] std::string fake_url(std::string_view real_url) const;

  // The OAuth client the token endpoint accepts.
  [[nodiscard]] const std::string& client_id() const;
  [[nodiscard]] const std::string& client_secret() const;

  void add_account(FakeGoogleAccount account);
  // The account that approves the next consent pages; empty: the user denies
  // (the page redirects with error=access_denied).
  void set_consenting_account(std::string email);
  // Whether code exchanges hand out refresh tokens (default true).
  void set_issue_refresh_tokens(bool issue);
  // Lifetime of access tokens handed out from now on (default 3599 s).
  void set_token_lifetime(std::chrono::seconds lifetime);
  // Whether refreshes hand out a new refresh token and refuse the one they
  // were given from then on (invalid_grant), as a provider that rotates them
  // does (default false, as Google does).
  void set_rotate_refresh_tokens(bool rotate);
  // The next token request is answered 503, as Google's front end answers
  // while the service is down; nothing is exchanged.
  void fail_next_token_request();
  // The next refresh waits for server().release() before it is answered.
  void hold_next_refresh();

  // Tokens made directly, for stored integrations a test seeds.
  [[nodiscard]] std::string issue_access_token(const std::string& email, std::vector<std::string> scopes = {});
  [[nodiscard]] std::string issue_refresh_token(const std::string& email, std::vector<std::string> scopes = {});
  // The token stops working now, as if its hour had run out. The revocation
  // endpoint then refuses it (400), as Google may.
  void expire_access_token(const std::string& token);
  // The revocation endpoint answers 503 while set.
  void set_revocation_unavailable(bool unavailable);
  [[nodiscard]] bool is_active(const std::string& token) const;
  [[nodiscard]] bool is_revoked(const std::string& token) const;
  // Requests to an API (not the OAuth endpoints) whose bearer token's lifetime
  // had ended; each was refused 401.
  [[nodiscard]] int expired_tokens_presented() const;
  // Access tokens handed out by the token endpoint so far, oldest first.
  [[nodiscard]] std::vector<std::string> issued_access_tokens() const;

  // The JSON key of the service account this fake trusts.
  [[nodiscard]] std::string service_account_key_json() const;
  // A well-formed key for the same account but signed with a key the fake
  // does not know.
  [[nodiscard]] static std::string untrusted_service_account_key_json();

  // Groups the Directory lists for `user_key` (a user's e-mail). Users
  // without an entry are unknown (404).
  void set_user_groups(const std::string& user_key, std::vector<json::Object> groups);
  // The Directory answers exactly `answer` for `user_key` (after the token
  // checks), to script answers a real Directory may give.
  void set_groups_answer(const std::string& user_key, json::Object answer);

  // For routes of further Google API fakes: the holder of the request's
  // bearer token, or the 401 Google answers for a missing or dead one.
  [[nodiscard]] std::optional<FakeGoogleToken> token_holder(const RecordedRequest& request) const;
  [[nodiscard]] static Reply unauthenticated(bool credential_missing);
  // `handler` behind Google's token check: a request without an
  // Authorization header, or whose bearer token is not live, gets the 401
  // and never reaches it. This fake must outlive the route.
  [[nodiscard]] Handler guarded(GoogleHandler handler) const;
  [[nodiscard]] Handler guarded(Handler handler) const;
  // The token of an "Authorization: Bearer <token>" header; none otherwise.
  [[nodiscard]] static std::optional<std::string> bearer_token(const RecordedRequest& request);

  // The system parameters every method of Google's APIs takes besides its own.
  [[nodiscard]] static const std::set<std::string>& standard_params();
  // The first query parameter in neither `allowed` (the method's own) nor
  // `standard`, if any: Google refuses a request that carries one.
  [[nodiscard]] static std::optional<std::string> unknown_param(
      const RecordedRequest& request, const std::set<std::string>& allowed,
      const std::set<std::string>& standard = standard_params());

  // The first member of `body` that `allowed` does not name, if any: Google's
  // JSON APIs refuse a body that carries one.
  [[nodiscard]] static std::optional<std::string> unknown_member(const json::Object& body,
                                                                 const std::set<std::string>& allowed);
  // The 400 Google answers for a query parameter the method does not define
  // ("Cannot bind query parameter") or a body member its resource does not
  // have ("Cannot find field"; `name` as Google writes it, "message.From").
  [[nodiscard]] static Reply unknown_param_error(std::string_view name);
  [[nodiscard]] static Reply unknown_member_error(std::string_view name);
  // Google's 400 for a payload it cannot bind (`message` "Invalid JSON payload
  // received. ..."), with the google.rpc.BadRequest detail it adds.
  [[nodiscard]] static Reply invalid_payload_error(const std::string& message);

  // Google's API error document: {"error": {"code", "message", "errors", "status"}}.
  [[nodiscard]] static Reply api_error(int status, std::string message, std::string reason);
  // The 404 of an id the API does not know, as Docs and Gmail word it.
  [[nodiscard]] static Reply not_found();
  // The OAuth endpoints' error document: {"error", "error_description"}.
  [[nodiscard]] static Reply oauth_error(int status, std::string_view error, std::string_view description);

 private:
  struct State;
  std::unique_ptr<State> state_;
  FakeServer server_;
};

}  // namespace vesk::fakes
