#pragma once
// Reading a GraphQL answer along a fixed path. GitHub answers null for a
// repository, project or organisation the caller cannot see; that must end the
// call with a clear error, not a crash or an empty list passed off as complete.

#include "json/json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

// The object at `path` under `data`. Throws GithubRequestError (502) naming
// the first missing or null step.
[[nodiscard]] const json::Object& answer_object(const json::Object& data, std::initializer_list<std::string_view> path);

// The "nodes" array of a connection object; an absent or null one is empty.
[[nodiscard]] const json::Array& connection_nodes(const json::Object& connection);

// Whether pageInfo.hasNextPage is true (absent or null counts as false).
[[nodiscard]] bool has_next_page(const json::Object& connection);

// pageInfo.endCursor when it is text.
[[nodiscard]] std::optional<std::string> end_cursor(const json::Object& connection);

// The cursor to ask for the page after `connection`, or nullopt on the last
// page. A next page without a cursor, or with the very cursor just followed,
// would ask for the same page for ever and hold the request and its memory:
// both throw GithubRequestError (502) naming `what` is being paged.
[[nodiscard]] std::optional<std::string> next_page_cursor(const json::Object& connection,
                                                          const std::optional<std::string>& followed,
                                                          std::string_view what);

}  // namespace vesk::github
