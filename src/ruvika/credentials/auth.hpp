#pragma once
// The HR plugin's outbound credential and the text it keeps in the store.
//
// Stored integration text: one JSON object, the members of the last token
// answer in the answer's order with "tenant" set by us (in the answer's place
// of that member, else last), after a renewal whose answer brought no
// refresh token the one it was made with (after the answer's members), and,
// when the answer gave "expires_in",
// "expires_at" (UTC, common/oauth/expiry.hpp) after it; an answer without a
// usable access token gets an "expires_at" of the moment it was stored. Written on one line
// with ", " and ": " and non-ASCII escaped. auth_scopes is the answer's
// "scope" split at every "," (no trimming, empty pieces kept).

#include "common/oauth/expiry.hpp"
#include "host/store/third_party_integration_auth.hpp"
#include "http/headers.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::ruvika::credentials {

// Ruvika authentication scheme.
struct RuvikaCredentials {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> tenant;
  // The integration these tokens belong to; a refresh rewrites it.
  std::optional<host::store::ThirdPartyIntegrationAuth> integration;

  // Get the headers for API requests: "Authorization" ("Bearer " + access
  // token), "Tenant", "Content-Type" ("application/json"), in this order; an
  // absent value is sent empty.
  [[nodiscard]] http::Headers get_headers() const;
  // Get the auth data for token storage: access_token, refresh_token, tenant.
  [[nodiscard]] json::Object get_auth_data() const;

  // The members "access_token", "refresh_token", "tenant" of a stored text,
  // each absent when missing or not text. std::invalid_argument when the
  // text is not a JSON object.
  [[nodiscard]] static RuvikaCredentials from_stored(const host::store::ThirdPartyIntegrationAuth& integration);
};

// The stored object: `token_answer` with "tenant" set and "expires_at" added
// (now, when the answer holds no non-empty text "access_token").
[[nodiscard]] json::Object build_auth_data(json::Object token_answer, const std::string& tenant,
                                           common::oauth::TimePoint now);
[[nodiscard]] std::string write_auth_string(const json::Object& auth_data);
// "scope" (empty when absent or not text) split at every ",".
[[nodiscard]] std::vector<std::string> split_scope(const json::Object& token_answer);
// The stored object; std::invalid_argument when the text is not a JSON object.
[[nodiscard]] json::Object read_auth_string(const std::optional<std::string>& auth_string);
// The stored "expires_at", or nothing when absent or unreadable.
[[nodiscard]] std::optional<common::oauth::TimePoint> stored_expiry(const json::Object& auth_data);

}  // namespace vesk::ruvika::credentials
