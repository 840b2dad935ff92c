#pragma once
// Small operations many GitHub operations share: counting search hits per
// value, completing and fetching repositories, reading dates, clamping page
// arguments, and the REST ordering values.

#include "github/utils/date_time.hpp"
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

namespace vesk::github {

enum class Direction { ASC, DESC };
enum class IssueCommentOrderField { CREATED_AT, UPDATED_AT };

// "asc"/"desc" and "created_at"/"updated_at".
[[nodiscard]] const record::EnumSpec<Direction>& describe_enum(Direction);
[[nodiscard]] const record::EnumSpec<IssueCommentOrderField>& describe_enum(IssueCommentOrderField);

// Per value found under `key` (each element when it is a list): {"total_items",
// "repositories"} with the distinct "repository" values of the counting items
// sorted ascending. Items whose value is missing or empty are skipped. Ordered
// by total, largest first; ties keep the order of first sight.
[[nodiscard]] json::Object count_items(const std::vector<json::Object>& items, std::string_view key = "author");

// Names without "/" become DEFAULT_OWNER + "/" + name; others stay as given.
// No list at all means every repository of DEFAULT_OWNER: {"TELMO-ADMIN/*"}.
[[nodiscard]] std::vector<std::string> resolve_repositories(
    const std::optional<std::vector<std::string>>& repositories = std::nullopt);

// The REST repository objects of the resolved names, in order, or every
// repository of DEFAULT_OWNER for the organisation-wide marker. Owners may be
// organisations or personal accounts. A repository that cannot be fetched
// fails the whole call with GitHub's status and the name at fault: a partial
// list is never answered as if it were complete.
[[nodiscard]] std::vector<json::Object> get_repository_objects(
    http::Client& http, const credentials::AuthenticationScheme& credential,
    const std::optional<std::vector<std::string>>& repository_names = std::nullopt);

// Every repository of `owner` (an organisation, else a personal account), all
// pages. A failed page fails the call.
[[nodiscard]] std::vector<json::Object> get_owner_repositories(http::Client& http,
                                                               const credentials::AuthenticationScheme& credential,
                                                               const std::string& owner);

// Strict: none for an absent or empty text; otherwise an ISO 8601 date
// (midnight) or date-time, keeping a stated offset. Throws
// host::BadRequestException for anything else.
[[nodiscard]] std::optional<DateTime> convert_to_datetime(const std::optional<std::string>& date_str);

// Lenient: reads "2024-11-04T00:00:00Z" (UTC), "2024-11-04T00:00:00",
// "2024-11-04 00:00:00" and "2024-11-04"; a value that cannot be read is logged
// and answered as `default_value`; null answers `default_value` silently.
[[nodiscard]] std::optional<DateTime> parse_date(const json::Value& date_value,
                                                 std::optional<DateTime> default_value = std::nullopt);

// Absent or 0: DEFAULT_ITEM_PER_PAGE; otherwise clamped to 1..100.
[[nodiscard]] std::int64_t get_sanitized_per_page(std::optional<std::int64_t> per_page = std::nullopt);
// Absent or 0: DEFAULT_PAGE; otherwise at least DEFAULT_PAGE.
[[nodiscard]] std::int64_t get_sanitized_page(std::optional<std::int64_t> page = std::nullopt);

}  // namespace vesk::github
