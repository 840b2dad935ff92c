#include "github_copilot_analytics/services/github_copilot_api.hpp"

#include "credentials/bearer.hpp"
#include "github_copilot_analytics/constants.hpp"
#include "http/json_call.hpp"
#include "http/url.hpp"

#include <stdexcept>
#include <utility>

namespace vesk::github_copilot_analytics::services {
namespace {

constexpr std::string_view kServiceName = "GitHub API";

json::Object usernames_body(const std::vector<std::string>& selected_usernames) {
  json::Array names;
  names.reserve(selected_usernames.size());
  for (const auto& name : selected_usernames) names.emplace_back(name);
  return json::Object{{"selected_usernames", std::move(names)}};
}

}  // namespace

GithubCopilotApiService::GithubCopilotApiService(const credentials::BearerTokenAuthentication& auth_scheme,
                                                 http::Client& http)
    : auth_scheme_(auth_scheme), http_(http) {}

std::string GithubCopilotApiService::billing_path(std::string_view organization, std::string_view tail) {
  return "/orgs/" + http::path_segment(organization) + "/copilot/billing/" + std::string(tail);
}

json::Value GithubCopilotApiService::add_users_to_copilot(std::string_view organization,
                                                          const std::vector<std::string>& selected_usernames) const {
  return make_request("POST", billing_path(organization, "selected_users"), usernames_body(selected_usernames));
}

json::Value GithubCopilotApiService::remove_users_from_copilot(
    std::string_view organization, const std::vector<std::string>& selected_usernames) const {
  return make_request("DELETE", billing_path(organization, "selected_users"), usernames_body(selected_usernames));
}

json::Value GithubCopilotApiService::get_copilot_seats(std::string_view organization, std::optional<std::int64_t> page,
                                                       std::optional<std::int64_t> per_page) const {
  http::Params params;
  if (page) params.emplace_back("page", std::to_string(*page));
  if (per_page) params.emplace_back("per_page", std::to_string(*per_page));
  return make_request("GET", billing_path(organization, "seats"), std::nullopt, std::move(params));
}

http::Headers GithubCopilotApiService::get_headers() const {
  http::Headers headers = auth_scheme_.to_headers();
  headers.set("Accept", "application/vnd.github+json");
  headers.set("X-GitHub-Api-Version", std::string(CURRENT_API_VERSION));
  return headers;
}

http::Request GithubCopilotApiService::build_request(std::string_view method, std::string_view endpoint,
                                                     std::optional<json::Object> payload, http::Params params) const {
  http::Request request;
  if (method == "GET") {
    request.query = std::move(params);
  } else if (method == "POST" || method == "DELETE") {
    if (payload) request.body = http::JsonBody{std::move(*payload)};
  } else {
    throw std::invalid_argument("Unsupported HTTP method: " + std::string(method));
  }
  request.method = std::string(method);
  request.url = std::string(BASE_API_GITHUB_URL) + std::string(endpoint);
  request.headers = get_headers();
  request.connect_timeout = DEFAULT_TIMEOUT;
  request.timeout = DEFAULT_TIMEOUT;
  return request;
}

json::Value GithubCopilotApiService::make_request(std::string_view method, std::string_view endpoint,
                                                  std::optional<json::Object> payload, http::Params params) const {
  return http::perform_json(http_, build_request(method, endpoint, std::move(payload), std::move(params)),
                            kServiceName);
}

}  // namespace vesk::github_copilot_analytics::services
