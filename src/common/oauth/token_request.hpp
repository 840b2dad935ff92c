#pragma once
// The request every OAuth 2.0 token or revocation endpoint takes from a
// confidential client: a form body, the client's id and secret in HTTP Basic
// authentication (never in the form), and a bounded wait.

#include "http/request.hpp"
#include "http/url.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::common::oauth {

// "Basic " + base64("client_id:client_secret").
[[nodiscard]] std::string basic_authorization(std::string_view client_id, std::string_view client_secret);

// POST `form` to `url` with Basic client authentication and `timeout` for
// connecting and for the whole call.
[[nodiscard]] http::Request token_request(std::string url, http::Params form, std::string_view client_id,
                                          std::string_view client_secret,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vesk::common::oauth
