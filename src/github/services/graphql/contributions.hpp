#pragma once
// A user's contributions of a period, by kind (commits, issues, pull requests,
// reviews) and repository, read through GitHub's contributionsCollection. Each
// kind is cached for a day on its own; only the kinds the cache lacks are
// asked for, all in one first-page query, and a repository with more than a
// page of one kind is then paged on its own.

#include "github/constants.hpp"
#include "github/services/graphql/fragment_types.hpp"
#include "json/json.hpp"
#include "record/enum_spec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}

namespace vesk::github {


inline constexpr std::int64_t DEFAULT_CONTRIBUTIONS_PER_PAGE = MAXIMUM_ITEM_PER_PAGE;
inline constexpr std::int64_t CONTRIBUTIONS_CACHE_TTL = 86400;

namespace contributions {
// The operations with their placeholders "{{fragments}}" / "{{fragment}}".
extern const std::string_view query;
extern const std::string_view pagination_query;
// The kind's field of contributionsCollection, first-page and next-page form.
[[nodiscard]] std::string_view fragment(FragmentTypes kind);
[[nodiscard]] std::string_view pagination_fragment(FragmentTypes kind);
// "commitContributionsByRepository", ...
[[nodiscard]] std::string_view response_field(FragmentTypes kind);
// `query` selecting the kinds' fields, in the given order, joined by "\n".
[[nodiscard]] std::string first_page_query(const std::vector<FragmentTypes>& kinds);
// `pagination_query` selecting the one kind's next-page field.
[[nodiscard]] std::string next_page_query(FragmentTypes kind);
}  // namespace contributions

// Kind value ("commit", ...) to the list of {"repository": "owner/name",
// "total_count", "additional_data": [items]} in GitHub's repository order,
// one entry per requested kind in request order (a kind named twice once).
// `since` and `until` take any form to_datetime_string reads; a bare date as
// `until` counts the whole of that day. Cache entries are keyed by the
// caller's credential digest as well as the login, period, organisation and
// kind, since an organisation's private repositories show up in them. Throws
// GraphQLError for errors GitHub reports, GithubRequestError (502) for a null
// user; nothing partial is cached for the kind that failed.
[[nodiscard]] json::Object get_user_contributions(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                                  host::CacheService& cache_service, const std::string& login,
                                                  const std::string& since, const std::string& until,
                                                  const std::vector<FragmentTypes>& requested_fragments,
                                                  const std::optional<std::string>& organization_id = std::nullopt);

// The upper bound of a period as GitHub's DateTime: a bare date is the last
// second of that day, anything else as to_datetime_string writes it.
[[nodiscard]] std::string to_upper_bound_string(std::string_view date_time);

}  // namespace vesk::github
