#pragma once
// A pull request in summary, as an issue lists the pull requests that close
// it; the base of the full pull request.

#include "github/services/graphql/fragments/base.hpp"
#include "github/services/graphql/fragments/label.hpp"
#include "github/services/graphql/project_details.hpp"
#include "github/utils/date_time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::github {

extern const std::string_view PULL_REQUEST_SIMPLE_FRAGMENT;

struct GQLPullRequestSimple {
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::string> author;
  std::string body;
  std::string body_html;
  std::string body_text;
  bool closed = false;
  std::optional<bool> draft;
  std::optional<DateTime> closed_at;
  DateTime created_at;
  DateTime updated_at;
  std::optional<DateTime> merged_at;
  std::int64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  std::optional<std::vector<GQLLabel>> labels;
  std::optional<GQLProjectDetails> project_details;

  static const record::RecordType& record_type();
  [[nodiscard]] static json::Object mapping(const json::Value& data);
  [[nodiscard]] static std::optional<GQLPullRequestSimple> from_dict(const json::Value& data) {
    return gql_from_dict<GQLPullRequestSimple>(data);
  }
};

// The logins of an "author" when set.
void put_author(json::Object& out, const json::Value& node);
// Each set entry of connection `key`'s "nodes" made into M, under `field`
// when there is at least one.
template <class M>
void put_models(json::Object& out, const json::Value& node, std::string_view key, std::string_view field) {
  const json::Value* connection = member(&node, key);
  const json::Value* nodes = member(connection, "nodes");
  if (!is_set(connection) || !is_set(nodes) || !nodes->is_array()) return;
  json::Array models;
  for (const auto& entry : nodes->get_array()) {
    if (!is_set(entry)) continue;
    if (auto model = M::from_dict(entry)) models.push_back(record::to_json(*model));
  }
  if (!models.empty()) out[field] = std::move(models);
}

}  // namespace vesk::github
