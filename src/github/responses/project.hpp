#pragma once
// Projects V2 items as the project operations cache and answer them, and an
// organisation's project list cut into pages locally.

#include "github/services/graphql/project.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::github {

// What a project item stands for: an issue, a pull request or a draft issue.
struct Content {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::int64_t> number;
  std::optional<std::string> state;
  std::optional<std::string> url;
  std::vector<std::string> labels;
  std::vector<std::string> assignees;
  std::optional<std::string> milestone;   // its title
  std::optional<std::string> repository;  // its name, without the owner

  static const record::RecordType& record_type();
  // From an item node's "content" (null or {} gives an empty title).
  [[nodiscard]] static Content from_github(const json::Value& data);
  // From the "content" of the dictionary form.
  [[nodiscard]] static Content from_dict(const json::Value& data);
};

struct ProjectItem {
  std::string id;
  std::string type;
  std::string title;   // the value of the field named "Title"
  std::string status;  // the option of the field named "Status"
  Content content;
  std::vector<GQLProjectItemFieldValue> field_values;
  std::string created_at;  // as GitHub wrote it
  std::string updated_at;

  static const record::RecordType& record_type();
  // From one item node selected with PROJECT_ITEM_FRAGMENT. A date value that
  // cannot be read is kept with no value.
  [[nodiscard]] static ProjectItem from_github(const json::Value& data);
  // From the dictionary form; entries of an unknown field type or with a number
  // that cannot be read are logged and skipped.
  [[nodiscard]] static ProjectItem from_dict(const json::Value& data);
  // The dictionary form: every field value with its "field_type", a date as
  // ISO 8601 text. from_dict(model_dump()) equals the item.
  [[nodiscard]] json::Object model_dump() const;
};

struct Project {
  std::int64_t number = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::string owner;
  std::optional<std::string> creator;
  bool public_ = false;  // "public"
  std::string created_at;
  std::string updated_at;
  static const record::RecordType& record_type();
};

struct ProjectListMeta {
  std::int64_t page = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
  std::int64_t total_page = 0;
  bool has_next = false;
  bool has_prev = false;
  static const record::RecordType& record_type();
};

struct ProjectListResponse {
  std::vector<Project> data;
  ProjectListMeta meta;

  static const record::RecordType& record_type();
  // REST project objects without a number or title are dropped; then page
  // `page` of `per_page` is cut out of the rest.
  [[nodiscard]] static ProjectListResponse from_dict(const json::Array& data, std::int64_t per_page,
                                                     std::int64_t page = 1);
};

}  // namespace vesk::github
