#pragma once
// Projects V2 as GitHub's GraphQL answers describe them: the fragment texts a
// query embeds, a project, an item and the four kinds of custom-field value.

#include "github/utils/date_time.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::github {

extern const std::string_view PROJECT_FRAGMENT;
// Both define ProjectItemFragment; a document holds exactly one of them. The
// contentless one serves issue and pull-request queries, the full one the
// item task, which also needs what each item stands for.
extern const std::string_view CONTENTLESS_PROJECT_ITEM_FRAGMENT;
extern const std::string_view PROJECT_ITEM_FRAGMENT;

struct GQLProjectBasic {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  std::string url;

  static const record::RecordType& record_type();
  // None for a node that is null or empty. Throws record::ValidationError.
  [[nodiscard]] static std::optional<GQLProjectBasic> from_dict(const json::Value& data);
};

// The four kinds of custom-field value; each carries its own "field_type" in
// its plain form, so a list of them reads back into the same kinds.
struct GQLProjectItemFieldSingleSelectValue {
  static constexpr std::string_view FIELD_TYPE = "single_select";
  std::string name;
  std::optional<std::string> value;  // the option's name
  std::string field_type{FIELD_TYPE};
  std::string option_id;
  static const record::RecordType& record_type();
};

struct GQLProjectItemFieldTextValue {
  static constexpr std::string_view FIELD_TYPE = "text";
  std::string name;
  std::optional<std::string> value;
  std::string field_type{FIELD_TYPE};
  static const record::RecordType& record_type();
};

struct GQLProjectItemFieldDateValue {
  static constexpr std::string_view FIELD_TYPE = "date";
  std::string name;
  std::optional<DateTime> value;
  std::string field_type{FIELD_TYPE};
  static const record::RecordType& record_type();
};

struct GQLProjectItemFieldNumberValue {
  static constexpr std::string_view FIELD_TYPE = "number";
  std::string name;
  std::optional<double> value;
  std::string field_type{FIELD_TYPE};
  static const record::RecordType& record_type();
};

using GQLProjectItemFieldValue = std::variant<GQLProjectItemFieldSingleSelectValue, GQLProjectItemFieldTextValue,
                                              GQLProjectItemFieldDateValue, GQLProjectItemFieldNumberValue>;

struct GQLProjectItemBasic {
  std::string id;
  std::string type;
  DateTime created_at;
  DateTime updated_at;
  std::vector<GQLProjectItemFieldValue> field_values;

  static const record::RecordType& record_type();
  // None for a node that is null or empty; "content" is not read. Value nodes
  // that are empty or name no field are skipped; the kind is chosen by the
  // first of "optionId", "text", "date", "number" the node has. Throws
  // record::ValidationError.
  [[nodiscard]] static std::optional<GQLProjectItemBasic> from_dict(const json::Value& data);
};

}  // namespace vesk::github
