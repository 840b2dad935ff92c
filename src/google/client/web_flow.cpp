#include "google/client/web_flow.hpp"

#include "google/client/errors.hpp"
#include "google/client/token_endpoint.hpp"
#include "http/call_time.hpp"
#include "http/url.hpp"
#include "json/members.hpp"

#include <stdexcept>

namespace vesk::google::client {

OAuthClientConfig OAuthClientConfig::from_client_config(const json::Object& client_config) {
  const auto* web = client_config.if_contains("web");
  if (web == nullptr || !web->is_object()) {
    throw std::invalid_argument("the OAuth client configuration needs a \"web\" object");
  }
  const auto& entries = web->as_object();
  return {json::text_member(entries, "client_id"), json::text_member(entries, "client_secret"),
          json::text_member(entries, "auth_uri"), json::text_member(entries, "token_uri")};
}

WebFlow::WebFlow(OAuthClientConfig client, std::vector<std::string> scopes, std::string redirect_uri, Clock clock)
    : client_(std::move(client)),
      scopes_(std::move(scopes)),
      redirect_uri_(std::move(redirect_uri)),
      clock_(std::move(clock)) {}

std::string WebFlow::authorization_url(const AuthorizationUrlOptions& options) const {
  std::string scope;
  for (const auto& s : scopes_) {
    if (!scope.empty()) scope.push_back(' ');
    scope += s;
  }
  http::Params params{{"response_type", "code"},
                      {"client_id", client_.client_id},
                      {"redirect_uri", redirect_uri_},
                      {"scope", scope}};
  const auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) params.emplace_back(name, value);
  };
  add("state", options.state);
  add("access_type", options.access_type);
  add("include_granted_scopes", options.include_granted_scopes);
  add("prompt", options.prompt);
  return http::append_query(client_.auth_uri, params);
}

UserCredentials WebFlow::fetch_token(http::Client& http, const std::optional<std::string>& code) const {
  if (!code || code->empty()) throw GoogleAuthError("The authorization answer has no code");
  // Google spends the code as it answers, however late: the answer is awaited
  // as long as the account link's step leaves room to look the account up and
  // store it.
  const TokenAnswer answer = request_token(http, client_.token_uri,
                                           {{"grant_type", "authorization_code"},
                                            {"code", *code},
                                            {"redirect_uri", redirect_uri_},
                                            {"client_id", client_.client_id},
                                            {"client_secret", client_.client_secret}},
                                           clock_(), "Exchanging the authorization code failed",
                                           http::call_time_within_work(http::kLinkReserve, kTokenTimeout));
  return UserCredentials({.token = answer.access_token,
                          .refresh_token = answer.refresh_token,
                          .token_uri = client_.token_uri,
                          .client_id = client_.client_id,
                          .client_secret = client_.client_secret,
                          .expiry = answer.expiry,
                          .scopes = answer.scopes.value_or(scopes_)},
                         clock_);
}

}  // namespace vesk::google::client
