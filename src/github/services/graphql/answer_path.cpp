#include "github/services/graphql/answer_path.hpp"

#include "github/services/errors.hpp"

#include <string>

namespace vesk::github {

const json::Object& answer_object(const json::Object& data, std::initializer_list<std::string_view> path) {
  const json::Object* at = &data;
  std::string walked;
  for (const auto step : path) {
    walked += walked.empty() ? std::string(step) : "." + std::string(step);
    const auto* next = at->if_contains(step);
    if (next == nullptr || !next->is_object()) {
      throw GithubRequestError("GitHub's GraphQL answer has no " + walked, 502);
    }
    at = &next->get_object();
  }
  return *at;
}

const json::Array& connection_nodes(const json::Object& connection) {
  static const json::Array kEmpty;
  const auto* nodes = connection.if_contains("nodes");
  return nodes != nullptr && nodes->is_array() ? nodes->get_array() : kEmpty;
}

namespace {
const json::Value* page_info_member(const json::Object& connection, std::string_view key) {
  const auto* info = connection.if_contains("pageInfo");
  if (info == nullptr || !info->is_object()) return nullptr;
  return info->get_object().if_contains(key);
}
}  // namespace

bool has_next_page(const json::Object& connection) {
  const auto* flag = page_info_member(connection, "hasNextPage");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

std::optional<std::string> end_cursor(const json::Object& connection) {
  const auto* cursor = page_info_member(connection, "endCursor");
  if (cursor == nullptr || !cursor->is_string()) return std::nullopt;
  return std::string(cursor->get_string());
}

std::optional<std::string> next_page_cursor(const json::Object& connection, const std::optional<std::string>& followed,
                                            std::string_view what) {
  if (!has_next_page(connection)) return std::nullopt;
  auto cursor = end_cursor(connection);
  if (!cursor) throw GithubRequestError("GitHub reported more " + std::string(what) + " without a cursor", 502);
  if (cursor == followed) {
    throw GithubRequestError("GitHub answered the same cursor again while paging " + std::string(what), 502);
  }
  return cursor;
}

}  // namespace vesk::github
