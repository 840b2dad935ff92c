#pragma once
// What the repository queries (issues, pull requests) share: building a query
// document from its fragments, and sweeping every page of one of the
// repository's connections.

#include "json/json.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}

namespace vesk::github {

// Each fragment followed by a blank line, then the operation.
[[nodiscard]] std::string join_fragments(std::initializer_list<std::string_view> fragments, std::string_view operation);

// The operation that pages through `repository.<connection>` asking each
// node for `fragment` only: "{page_query}" marks where the paging goes.
[[nodiscard]] std::string project_details_operation(std::string_view query_name, std::string_view connection,
                                                    std::string_view fragment);

// Every node of `repository.<connection>` over all its pages, `per_page` at a
// time, forwards: `document` holds one "{page_query}" where the paging
// arguments go. A failed page fails the sweep; a next page without a cursor,
// or with the cursor just followed, is a GithubRequestError (502) rather than
// the same page asked for again.
void for_each_repository_node(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                              const std::string& document, const json::Object& variables,
                              std::string_view connection, std::int64_t per_page,
                              const std::function<void(const json::Value& node)>& on_node);

}  // namespace vesk::github
