#pragma once
// The Copilot billing endpoints of the GitHub REST API: add users to an
// organisation's Copilot subscription, remove them, list its seats. Each
// operation is one request with the caller's token as a bearer credential;
// GitHub's JSON answer comes back unread.

#include "http/request.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::credentials {
class BearerTokenAuthentication;
}  // namespace vesk::credentials
namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::github_copilot_analytics::services {

class GithubCopilotApiService {
 public:
  // Keeps references to the credential and the client, which must outlive the
  // service.
  GithubCopilotApiService(const credentials::BearerTokenAuthentication& auth_scheme, http::Client& http);

  // POST /orgs/{organization}/copilot/billing/selected_users
  // {"selected_usernames": [...]}; the names go out as given, in order,
  // duplicates and empty ones included.
  [[nodiscard]] json::Value add_users_to_copilot(std::string_view organization,
                                                 const std::vector<std::string>& selected_usernames) const;
  // DELETE on the same path with the same body.
  [[nodiscard]] json::Value remove_users_from_copilot(std::string_view organization,
                                                      const std::vector<std::string>& selected_usernames) const;
  // GET /orgs/{organization}/copilot/billing/seats with "page" and then
  // "per_page", each only when present.
  [[nodiscard]] json::Value get_copilot_seats(std::string_view organization, std::optional<std::int64_t> page,
                                              std::optional<std::int64_t> per_page) const;

  // The credential's "Authorization", then "Accept" and
  // "X-GitHub-Api-Version"; a new map for every call.
  [[nodiscard]] http::Headers get_headers() const;
  // The request of one call. `method` is "GET" (with `params` as the query),
  // "POST" or "DELETE" (with `payload` as the JSON body when present), upper
  // case only; std::invalid_argument "Unsupported HTTP method: <method>"
  // otherwise.
  [[nodiscard]] http::Request build_request(std::string_view method, std::string_view endpoint,
                                            std::optional<json::Object> payload = std::nullopt,
                                            http::Params params = {}) const;

  // "/orgs/<organization>/copilot/billing/<tail>", the organisation as one
  // percent-encoded path segment, so no name can reach another endpoint.
  [[nodiscard]] static std::string billing_path(std::string_view organization, std::string_view tail);

 private:
  // Throws http::StatusError for a status outside 200..299 and
  // http::ServiceError for no answer or a body that is not JSON.
  [[nodiscard]] json::Value make_request(std::string_view method, std::string_view endpoint,
                                         std::optional<json::Object> payload = std::nullopt,
                                         http::Params params = {}) const;

  const credentials::BearerTokenAuthentication& auth_scheme_;
  http::Client& http_;
};

}  // namespace vesk::github_copilot_analytics::services
