#pragma once
// The one exchange at Google's token endpoint, shared by code exchange,
// refresh and service-account assertions.

#include "google/client/credentials.hpp"
#include "google/client/endpoints.hpp"
#include "http/url.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::http {
class Client;
struct Response;
}  // namespace vesk::http

namespace vesk::google::client {

struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;  // only when Google sent one
  std::optional<TimePoint> expiry;           // now + "expires_in", when sent
  std::optional<std::vector<std::string>> scopes;  // "scope" split at spaces, when sent
};

// The settings that hold the OAuth client user tokens belong to, named when
// Google refuses that client.
inline constexpr std::string_view kUserClientSettings = "GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET";

// POSTs `form` to `token_uri`, waiting at most `timeout` for the answer (a
// call whose answer a detached step stores waits what that step leaves,
// http/call_time.hpp). Failures begin with `failure` ("Refreshing the access token
// failed") followed by Google's error code and description, read as every
// token endpoint's are (http/token_endpoint_failure.hpp): a refused grant
// throws GoogleGrantRefused; no answer or an outage
// GoogleTokenEndpointUnavailable; a refused client ("invalid_client",
// "unauthorized_client") GoogleClientRefused naming `client_settings`; a
// success answer that is no token answer GoogleTokenAnswerUnreadable; any
// other refusal GoogleAuthError.
[[nodiscard]] TokenAnswer request_token(http::Client& http, const std::string& token_uri, const http::Params& form,
                                        TimePoint now, std::string_view failure,
                                        std::chrono::milliseconds timeout = kTokenTimeout,
                                        std::string_view client_settings = kUserClientSettings);

// A new access token for `refresh_token` (grant_type refresh_token), as
// request_token asks for it; failures begin "Refreshing the access token failed".
[[nodiscard]] TokenAnswer refresh_access_token(http::Client& http, const std::string& token_uri,
                                               const std::string& client_id, const std::string& client_secret,
                                               const std::string& refresh_token, TimePoint now,
                                               std::chrono::milliseconds timeout = kTokenTimeout);

// The token endpoint's answer read as `request_token` reads it. "expires_in" counts from
// `now`; a lifetime below zero is taken as zero and one past 366 days as
// 366 days, so that no answer can make the expiry wrap around.
[[nodiscard]] TokenAnswer read_token_answer(const http::Response& response, TimePoint now, std::string_view failure,
                                            std::string_view client_settings = kUserClientSettings);

// Asks Google to revoke `token`, sent as the "token" query parameter. The
// answer is handed back unexamined; transport failures throw.
[[nodiscard]] http::Response revoke_token(http::Client& http, const std::string& token);

}  // namespace vesk::google::client
