#pragma once
// A user's OAuth 2.0 credential: an access token and what is needed to renew
// it (refresh token, token endpoint, OAuth client). One is shared by every
// service of a request, so a token renewed by one call serves the rest; the
// renewal is guarded, since a request may fan out over fibers: one renews and
// the others wait for it without holding their carriers.

#include "google/client/credentials.hpp"
#include "host/runtime/mutex.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::google::client {

struct UserCredentialsData {
  std::optional<std::string> token;
  std::optional<std::string> refresh_token;
  std::string token_uri;
  std::string client_id;
  std::string client_secret;
  // Absent: unknown, which counts as not expired.
  std::optional<TimePoint> expiry;
  std::vector<std::string> scopes;
};

// A token renewed outside this object, and what came with it.
struct RenewedTokens {
  std::string token;
  std::optional<std::string> refresh_token;
  std::optional<TimePoint> expiry;
  std::optional<std::vector<std::string>> scopes;
};

// Renews in this object's place. A credential read from a store that other
// requests read too renews through the store, once among them all, and takes
// on the outcome (its own renewal or another request's); throws as
// request_token does.
using Renewer = std::function<RenewedTokens(http::Client&)>;

class UserCredentials final : public Credentials {
 public:
  explicit UserCredentials(UserCredentialsData data, Clock clock = system_clock());

  void set_renewer(Renewer renewer) { renewer_ = std::move(renewer); }

  // Copies taken under the lock: a renewal may replace them meanwhile.
  [[nodiscard]] std::optional<std::string> token() const;
  [[nodiscard]] std::optional<std::string> refresh_token() const;
  [[nodiscard]] std::optional<TimePoint> expiry() const;
  [[nodiscard]] std::vector<std::string> scopes() const;
  [[nodiscard]] std::string token_uri() const;
  [[nodiscard]] std::string client_id() const;

  // The expiry is known and lies within kExpiryMargin of now, or before; for
  // a token this object obtained itself, its renewal time (renewal_time) has come.
  [[nodiscard]] bool expired() const;
  // A token is held and it has not expired.
  [[nodiscard]] bool valid() const;

  // Gets a new access token with the refresh token (or from the renewer).
  // Google may hand out a new refresh token and scopes; both replace the old
  // ones when it does. GoogleAuthError without a refresh token, and what
  // request_token throws.
  void refresh(http::Client& http);

  [[nodiscard]] std::string token_for_request(http::Client& http) override;
  [[nodiscard]] bool refresh_after_rejection(http::Client& http, const std::string& rejected_token) override;

 private:
  void refresh_locked(http::Client& http) VESK_REQUIRES(mutex_);
  [[nodiscard]] bool expired_locked() const VESK_REQUIRES(mutex_);
  [[nodiscard]] bool valid_locked() const VESK_REQUIRES(mutex_);

  mutable host::runtime::FiberMutex mutex_;  // held across the renewal
  UserCredentialsData data_ VESK_GUARDED_BY(mutex_);
  // When this object obtained the token it holds; none for a token it was given.
  std::optional<TimePoint> obtained_ VESK_GUARDED_BY(mutex_);
  Clock clock_;
  Renewer renewer_;  // set before the object is shared
};

}  // namespace vesk::google::client
