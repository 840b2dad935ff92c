#include "github/helpers/search.hpp"

#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"

namespace vesk::github {

const char* search_qualifier(SearchType type) {
  return type == SearchType::IS_PR ? "is:pr" : "is:issue";
}

GithubAPIResponse github_search(http::Client& http, const credentials::AuthenticationScheme& credential,
                                const std::string& query, SearchType search_type, const SearchOptions& options) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
  };
  RestRequest request;
  request.path = "/search/issues";
  request.params.emplace_back("q", "(" + query + ") AND " + search_qualifier(search_type));
  request.params.emplace_back("sort", text(options.sort));
  request.params.emplace_back("order", text(options.order));
  request.params.emplace_back("page", get_sanitized_page(options.page));
  request.params.emplace_back("per_page", get_sanitized_per_page(options.per_page));
  request.params.emplace_back("advanced_search", "true");
  return send_request_to_github(http, credential, request);
}

}  // namespace vesk::github
