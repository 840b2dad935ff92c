#include "github/services/graphql/repository_connection.hpp"

#include "github/services/graphql/answer_path.hpp"
#include "github/services/graphql/common.hpp"
#include "github/services/graphql/issue.hpp"
#include "github/services/graphql/client.hpp"
#include "host/runtime/page_walk.hpp"

#include <optional>

namespace vesk::github {

std::string join_fragments(std::initializer_list<std::string_view> fragments, std::string_view operation) {
  std::string out;
  for (const auto fragment : fragments) {
    out += fragment;
    out += "\n\n";
  }
  out += operation;
  return out;
}

std::string project_details_operation(std::string_view query_name, std::string_view connection,
                                     std::string_view fragment) {
  std::string out = "\nquery ";
  out += query_name;
  out += "($owner: String!, $repo: String!) {\n    repository(owner: $owner, name: $repo) {\n        ";
  out += connection;
  out += "({page_query}) {\n            nodes {\n                ...";
  out += fragment;
  out += "\n            }\n            pageInfo {\n                hasNextPage\n                endCursor\n            }\n"
         "        }\n    }\n}\n";
  return out;
}

void for_each_repository_node(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                              const std::string& document, const json::Object& variables,
                              std::string_view connection_name, std::int64_t per_page,
                              const std::function<void(const json::Value& node)>& on_node) {
  std::optional<std::string> cursor;
  host::runtime::PageWalk walk;
  for (;;) {
    walk.next_page_or_refuse("listing of the repository's " + std::string(connection_name));
    const auto page = with_page_query(document, construct_page_query(false, per_page, cursor));
    const auto data = query_github_gql(http, auth_scheme, page, variables);
    const auto& connection = answer_object(data, {"repository", connection_name});
    const auto& nodes = connection_nodes(connection);
    for (const auto& node : nodes) on_node(node);
    walk.add_items(nodes.size());
    cursor = next_page_cursor(connection, cursor, connection_name);
    if (!cursor) return;
  }
}

}  // namespace vesk::github
