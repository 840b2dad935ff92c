#pragma once
// The request every OAuth 2.0 token or revocation endpoint takes from a
// confidential client: a form body, the client's id and secret in HTTP Basic
// authentication (or, for a provider that reads them only there, in the form
// body; never in the URL), and a bounded wait.

#include "http/request.hpp"
#include "json/json.hpp"
#include "http/url.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::http {
class Client;
}

namespace vesk::common::oauth {

// "Basic " + base64("client_id:client_secret").
[[nodiscard]] std::string basic_authorization(std::string_view client_id, std::string_view client_secret);

// POST `form` to `url` with Basic client authentication and `timeout` for
// connecting and for the whole call.
[[nodiscard]] http::Request token_request(std::string url, http::Params form, std::string_view client_id,
                                          std::string_view client_secret,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// POST `form` followed by "client_id" and "client_secret" to `url`, all in the
// form body, "Accept: application/json", and `timeout` for connecting and for
// the whole call. For providers that take the client's credentials only in
// the body; the secret never travels in the URL, where logs and proxies keep it.
[[nodiscard]] http::Request client_secret_post_request(std::string url, http::Params form, std::string_view client_id,
                                                       std::string_view client_secret,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends a token request and answers the token answer. `provider` names the
// service in errors, which carry no part of the request or the answer's body
// (either may hold a secret): a 504 VeskException when the time ran out, 502
// when the provider could not be reached, answered an error status or a body
// that is not a JSON object. Throws IncompleteTokenAnswer (token_refresh.hpp)
// when the answer lacks a non-empty "access_token" (and "refresh_token" when
// `refresh_token_required`), as providers that report a refused code with a
// success status do.
[[nodiscard]] json::Object exchange_token(http::Client& http, const http::Request& request, std::string_view provider,
                                          bool refresh_token_required = false);

}  // namespace vesk::common::oauth
