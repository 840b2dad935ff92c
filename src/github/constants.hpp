#pragma once
// Fixed values the GitHub code shares: cache keys and their lifetimes, paging
// bounds, the date format of searches, the revocation call and the owner taken
// for a repository named without one. Nothing here is read from settings.

#include <cstdint>
#include <string_view>

namespace vesk::github {

inline constexpr std::string_view DEFAULT_OWNER = "TELMO-ADMIN";

inline constexpr std::string_view GITHUB_PR_COMMITS_CACHE_KEY = "github::pr_commits";
inline constexpr std::string_view AUTH_CACHE_KEY_FORMAT = "auth:{}";
inline constexpr std::int64_t GITHUB_PR_COMMITS_CACHE_TTL = 3600;
inline constexpr std::int64_t AUTH_CACHE_TTL = 300;
inline constexpr std::string_view GITHUB_PR_COMMITS_PROCESSING_VALUE = "processing";

inline constexpr std::string_view GITHUB_PROJECTS_CACHE_KEY = "github::projects";
inline constexpr std::int64_t GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS = 900;

inline constexpr std::string_view GITHUB_ISSUES_CACHE_KEY = "github::issues";
inline constexpr std::int64_t GITHUB_ISSUES_DEFAULT_TTL = 3600;

inline constexpr std::string_view GITHUB_PULL_REQUESTS_CACHE_KEY = "github::pull_requests";
inline constexpr std::int64_t GITHUB_PULL_REQUESTS_DEFAULT_TTL = 3600;

inline constexpr std::string_view GITHUB_DATE_FORMAT = "%Y-%m-%d";

// Written as the real address; tests and private hosts move it with
// VESK_UPSTREAM_REMAP.
inline constexpr std::string_view BASE_API_GITHUB_URL = "https://api.github.com";
// Seconds allowed for the grant revocation.
inline constexpr std::int64_t DEFAULT_TIMEOUT = 10;
inline constexpr std::string_view CURRENT_API_VERSION = "2022-11-28";
inline constexpr int STATUS_CODE_NOT_FOUND = 404;

inline constexpr std::int64_t DEFAULT_PAGE = 1;
inline constexpr std::int64_t DEFAULT_ITEM_PER_PAGE = 30;
inline constexpr std::int64_t MINIMUM_ITEM_PER_PAGE = 1;
inline constexpr std::int64_t MAXIMUM_ITEM_PER_PAGE = 100;

// Seconds allowed for one REST call, and for one GraphQL exchange (a GraphQL
// query may walk several connections, so GitHub takes longer to answer it).
inline constexpr std::int64_t DEFAULT_REQUEST_TIMEOUT = 5;
inline constexpr std::int64_t GRAPHQL_REQUEST_TIMEOUT = 30;
inline constexpr std::string_view DEFAULT_API_VERSION = "2022-11-28";
inline constexpr std::string_view DEFAULT_ACCEPT = "application/vnd.github+json";
inline constexpr std::string_view GITHUB_GRAPHQL_URL = "https://api.github.com/graphql";

}  // namespace vesk::github
