#pragma once
// Pieces the GitHub GraphQL queries share: UTC date-time arguments, the paging
// arguments of a connection, string literals, and the ordering values.

#include "record/enum_spec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

enum class GQLDirection { ASC, DESC };
enum class GQLIssueOrderBy { CREATED_AT, UPDATED_AT, COMMENTS };

// "ASC"/"DESC" and "CREATED_AT"/"UPDATED_AT"/"COMMENTS": GitHub's own values.
[[nodiscard]] const record::EnumSpec<GQLDirection>& describe_enum(GQLDirection);
[[nodiscard]] const record::EnumSpec<GQLIssueOrderBy>& describe_enum(GQLIssueOrderBy);

// A caller's date or date-time as GitHub's DateTime argument: UTC,
// "%Y-%m-%dT%H:%M:%SZ", fraction cut off. A bare date is midnight; a reading
// without offset is taken as UTC. Throws host::BadRequestException
// "Unsupported datetime format: <text>" for text that is no date-time, and
// for an impossible date.
[[nodiscard]] std::string to_datetime_string(std::string_view date_time);

// `text` as a GraphQL string literal, quotes and escapes included, so caller
// text cannot end the literal and change the document.
[[nodiscard]] std::string graphql_string(std::string_view text);

// ", first: N[, after: "cursor"]" or ", last: N[, before: "cursor"]"; the
// cursor part only for a non-empty cursor, written with graphql_string.
[[nodiscard]] std::string construct_page_query(bool from_last, std::int64_t per_page,
                                               const std::optional<std::string>& cursor);

}  // namespace vesk::github
