#include "google/client/token_endpoint.hpp"

#include "credentials/scopes.hpp"
#include "credentials/token_lifetime.hpp"
#include "google/client/endpoints.hpp"
#include "google/client/errors.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/token_endpoint_failure.hpp"

#include <algorithm>
#include <chrono>

namespace vesk::google::client {
TokenAnswer request_token(http::Client& http, const std::string& token_uri, const http::Params& form, TimePoint now,
                          std::string_view failure, std::chrono::milliseconds timeout,
                          std::string_view client_settings) {
  http::Request request;
  request.method = "POST";
  request.url = token_uri;
  request.headers.set("Accept", "application/json");
  request.body = http::FormBody{form};
  request.timeout = timeout;
  request.connect_timeout = std::min<std::chrono::milliseconds>(timeout, http::kDefaultTimeout);
  http::Response response;
  try {
    response = http.perform(request);
  } catch (const http::TimeoutError&) {
    throw GoogleTokenEndpointUnavailable(std::string(failure) + ": the token endpoint did not answer in time",
                                         http::token_endpoint_unreachable().retry_after);
  } catch (const http::TransportError&) {
    throw GoogleTokenEndpointUnavailable(std::string(failure) + ": the token endpoint could not be reached",
                                         http::token_endpoint_unreachable().retry_after);
  }
  return read_token_answer(response, now, failure, client_settings);
}

TokenAnswer refresh_access_token(http::Client& http, const std::string& token_uri, const std::string& client_id,
                                 const std::string& client_secret, const std::string& refresh_token, TimePoint now,
                                 std::chrono::milliseconds timeout) {
  return request_token(http, token_uri,
                       {{"grant_type", "refresh_token"},
                        {"refresh_token", refresh_token},
                        {"client_id", client_id},
                        {"client_secret", client_secret}},
                       now, "Refreshing the access token failed", timeout);
}

TokenAnswer read_token_answer(const http::Response& response, TimePoint now, std::string_view failure,
                              std::string_view client_settings) {
  if (!response.ok()) {
    const GoogleApiError refusal = GoogleApiError::from_response(response);
    const std::string text = std::string(failure) + ": " + refusal.message();
    const http::TokenFailure reading = http::read_token_failure(response);
    if (reading.outage()) throw GoogleTokenEndpointUnavailable(text, reading.retry_after);
    if (reading.grant_refused()) throw GoogleGrantRefused(text);
    if (reading.client_refused()) throw GoogleClientRefused(text, client_settings);
    throw GoogleAuthError(text);
  }
  // A success that is not the token answer Google documents (a front end's
  // page in its place) is Google's fault, not the link's.
  const auto unreadable = [&](std::string_view what) {
    return GoogleTokenAnswerUnreadable(std::string(failure) + ": the token endpoint answered " + std::string(what),
                                       http::token_answer_unreadable(response.status).retry_after);
  };
  json::Value document;
  try {
    document = response.json();
  } catch (const json::ParseError&) {
    throw unreadable("with text that is not JSON");
  }
  const auto* object = document.if_object();
  if (object == nullptr) throw unreadable("with no JSON object");
  const auto* token = object->if_contains("access_token");
  if (token == nullptr || !token->is_string() || token->as_string().empty()) {
    throw unreadable("without an access token");
  }
  TokenAnswer answer;
  answer.access_token = std::string(token->as_string());
  if (const auto* refresh = object->if_contains("refresh_token"); refresh != nullptr && refresh->is_string()) {
    answer.refresh_token = std::string(refresh->as_string());
  }
  if (const auto lifetime = vesk::credentials::read_expires_in(*object)) answer.expiry = now + *lifetime;
  if (const auto* scope = object->if_contains("scope"); scope != nullptr && scope->is_string()) {
    answer.scopes = vesk::credentials::split_scopes(scope->as_string());
  }
  return answer;
}

http::Response revoke_token(http::Client& http, const std::string& token) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(kRevokeUri);
  // Google documents the token as a query parameter of an empty form POST.
  // The HTTP client names only the host of a URL in its messages and logs, so
  // the token appears in none of them.
  request.query = {{"token", token}};
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.timeout = kTokenTimeout;
  return http.perform(request);
}

}  // namespace vesk::google::client
