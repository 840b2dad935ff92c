#pragma once
// GitHub's own issue search, limited to issues or to pull requests.

#include "github/responses/response.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}

namespace vesk::github {

enum class SearchType { IS_ISSUE, IS_PR };

// "is:issue" or "is:pr".
[[nodiscard]] const char* search_qualifier(SearchType type);

struct SearchOptions {
  std::optional<std::string> sort;
  std::optional<std::string> order;
  std::optional<std::int64_t> page;      // at least 1, default 1
  std::optional<std::int64_t> per_page;  // clamped to 1..100, default 30
};

// One page of "(" + query + ") AND " + qualifier, with advanced search on, so
// the qualifier binds to the whole query however it is combined. Answers
// GitHub's search answer ("items", "total_count") unchanged.
[[nodiscard]] GithubAPIResponse github_search(http::Client& http, const credentials::AuthenticationScheme& credential,
                                              const std::string& query, SearchType search_type,
                                              const SearchOptions& options = {});

}  // namespace vesk::github
