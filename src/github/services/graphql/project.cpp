#include "github/services/graphql/project.hpp"

#include "github/utils/json_value.hpp"
#include "record/typed_record.hpp"

namespace vesk::github {

using record::Record;

const std::string_view PROJECT_FRAGMENT = R"(
fragment ProjectFragment on ProjectV2 {
    id
    number
    title
    url
}
)";

const std::string_view CONTENTLESS_PROJECT_ITEM_FRAGMENT = R"(
fragment ProjectItemFragment on ProjectV2Item {
    id
    type
    createdAt
    updatedAt
    fieldValues(first: 30) {
        nodes {
            ... on ProjectV2ItemFieldSingleSelectValue {
                name
                optionId
                field {
                    ... on ProjectV2FieldCommon {
                        name
                    }
                }
            }
            ... on ProjectV2ItemFieldTextValue {
                text
                field {
                    ... on ProjectV2FieldCommon {
                        name
                    }
                }
            }
            ... on ProjectV2ItemFieldDateValue {
                date
                field {
                    ... on ProjectV2FieldCommon {
                        name
                    }
                }
            }
            ... on ProjectV2ItemFieldNumberValue {
                number
                field {
                    ... on ProjectV2FieldCommon {
                        name
                    }
                }
            }
        }
    }
}
)";

const std::string_view PROJECT_ITEM_FRAGMENT = R"(
fragment ProjectItemFragment on ProjectV2Item {
    id
    type
    createdAt
    updatedAt
    fieldValues(first: 30) {
        nodes {
            ... on ProjectV2ItemFieldSingleSelectValue {
                name
                optionId
                field {
                    ... on ProjectV2FieldCommon {
                        name
                    }
                }
            }
            ... on ProjectV2ItemFieldTextValue {
                text
                field {
                    ... on ProjectV2FieldCommon {
                        name
                    }
                }
            }
            ... on ProjectV2ItemFieldDateValue {
                date
                field {
                    ... on ProjectV2FieldCommon {
                        name
                    }
                }
            }
            ... on ProjectV2ItemFieldNumberValue {
                number
                field {
                    ... on ProjectV2FieldCommon {
                        name
                    }
                }
            }
        }
    }
    content {
        ... on DraftIssue {
            title
            body
            assignees(first: 10) {
                nodes {
                    login
                }
            }
        }
        ... on Issue {
            title
            body
            number
            issueState: state
            url
            labels(first: 10) {
                nodes {
                    name
                }
            }
            assignees(first: 10) {
                nodes {
                    login
                }
            }
            milestone {
                title
            }
            repository {
                name
            }
        }
        ... on PullRequest {
            title
            body
            number
            prState: state
            url
            labels(first: 10) {
                nodes {
                    name
                }
            }
            assignees(first: 10) {
                nodes {
                    login
                }
            }
            milestone {
                title
            }
            repository {
                name
            }
        }
    }
}
)";

namespace {

record::FieldOptions field_type_of(std::string_view constant, const char* description) {
  return {.default_value = json::Value(std::string(constant)),
          .description = description,
          .type = record::Type::literal(json::Array{json::Value(std::string(constant))})};
}

// A date value's text, read by the field as a date or date-time (a text it
// cannot read fails validation there); none when not set.
json::Value date_value(const json::Value* date) {
  if (!is_set(date)) return nullptr;
  return *date;
}

}  // namespace

const record::RecordType& GQLProjectBasic::record_type() {
  static const auto type = Record<GQLProjectBasic>("GQLProjectBasic")
                               .description("Basic project model.")
                               .field(&GQLProjectBasic::id, "id", {.description = "The ID of the project"})
                               .field(&GQLProjectBasic::number, "number", {.description = "The number of the project"})
                               .field(&GQLProjectBasic::title, "title", {.description = "The title of the project"})
                               .field(&GQLProjectBasic::url, "url", {.description = "The URL of the project"})
                               .build();
  return *type;
}

std::optional<GQLProjectBasic> GQLProjectBasic::from_dict(const json::Value& data) {
  if (!is_set(data)) return std::nullopt;
  json::Object values;
  for (const char* key : {"id", "number", "title", "url"}) values[key] = member_or(data, key);
  return record::from_json<GQLProjectBasic>(values);
}

const record::RecordType& GQLProjectItemFieldSingleSelectValue::record_type() {
  using T = GQLProjectItemFieldSingleSelectValue;
  static const auto type = Record<T>("GQLProjectItemFieldSingleSelectValue")
                               .description("Single select field value.")
                               .field(&T::name, "name", {.description = "The name of the field"})
                               .field(&T::value, "value", {.default_value = nullptr, .description = "The value of the field"})
                               .field(&T::field_type, "field_type", field_type_of(FIELD_TYPE, "Single select field value"))
                               .field(&T::option_id, "option_id", {.description = "The ID of the option"})
                               .build();
  return *type;
}

const record::RecordType& GQLProjectItemFieldTextValue::record_type() {
  using T = GQLProjectItemFieldTextValue;
  static const auto type = Record<T>("GQLProjectItemFieldTextValue")
                               .description("Text field value.")
                               .field(&T::name, "name", {.description = "The name of the field"})
                               .field(&T::value, "value", {.default_value = nullptr, .description = "The value of the field"})
                               .field(&T::field_type, "field_type", field_type_of(FIELD_TYPE, "Text field value"))
                               .build();
  return *type;
}

const record::RecordType& GQLProjectItemFieldDateValue::record_type() {
  using T = GQLProjectItemFieldDateValue;
  static const auto type =
      Record<T>("GQLProjectItemFieldDateValue")
          .description("Date field value.")
          .field(&T::name, "name", {.description = "The name of the field"})
          .field(&T::value, "value", timestamp_field({.default_value = nullptr, .description = "The value of the field"}))
          .field(&T::field_type, "field_type", field_type_of(FIELD_TYPE, "Date field value"))
          .build();
  return *type;
}

const record::RecordType& GQLProjectItemFieldNumberValue::record_type() {
  using T = GQLProjectItemFieldNumberValue;
  static const auto type = Record<T>("GQLProjectItemFieldNumberValue")
                               .description("Number field value.")
                               .field(&T::name, "name", {.description = "The name of the field"})
                               .field(&T::value, "value", {.default_value = nullptr, .description = "The value of the field"})
                               .field(&T::field_type, "field_type", field_type_of(FIELD_TYPE, "Number field value"))
                               .build();
  return *type;
}

const record::RecordType& GQLProjectItemBasic::record_type() {
  using T = GQLProjectItemBasic;
  static const auto type =
      Record<T>("GQLProjectItemBasic")
          .description("Basic project item model.")
          .field(&T::id, "id", {.description = "The ID of the project item"})
          .field(&T::type, "type", {.description = "The type of the project item"})
          .field(&T::created_at, "created_at",
                 timestamp_field({.description = "The date and time the project item was created"}))
          .field(&T::updated_at, "updated_at",
                 timestamp_field({.description = "The date and time the project item was updated"}))
          .field(&T::field_values, "field_values", {.description = "The field values of the project item"})
          .build();
  return *type;
}

std::optional<GQLProjectItemBasic> GQLProjectItemBasic::from_dict(const json::Value& data) {
  if (!is_set(data)) return std::nullopt;
  json::Object values;
  values["id"] = member_or(data, "id");
  values["type"] = member_or(data, "type");
  values["created_at"] = member_or(data, "createdAt");
  values["updated_at"] = member_or(data, "updatedAt");
  json::Array field_values;
  const json::Value field_value_list = member_or(data, "fieldValues", json::Object{});
  if (!field_value_list.is_object()) {
    throw record::ValidationError("GQLProjectItemBasic", {{{std::string("fieldValues")}, "Input should be an object", "dict_type"}});
  }
  if (const json::Value* nodes = member(&field_value_list, "nodes"); is_set(nodes) && nodes->is_array()) {
    for (const auto& node : nodes->get_array()) {
      if (!is_set(node) || !node.is_object()) continue;
      const json::Value field = member_or(node, "field", json::Object{});
      const json::Value* field_name = member(&field, "name");
      if (!is_set(field_name)) continue;
      const auto& n = node.get_object();
      json::Object entry;
      entry["name"] = *field_name;
      if (n.contains("optionId")) {
        entry["value"] = member_or(node, "name");
        entry["field_type"] = GQLProjectItemFieldSingleSelectValue::FIELD_TYPE;
        entry["option_id"] = n.at("optionId");
      } else if (n.contains("text")) {
        entry["value"] = n.at("text");
        entry["field_type"] = GQLProjectItemFieldTextValue::FIELD_TYPE;
      } else if (n.contains("date")) {
        entry["value"] = date_value(n.if_contains("date"));
        entry["field_type"] = GQLProjectItemFieldDateValue::FIELD_TYPE;
      } else if (n.contains("number")) {
        entry["value"] = n.at("number");
        entry["field_type"] = GQLProjectItemFieldNumberValue::FIELD_TYPE;
      } else {
        continue;
      }
      field_values.push_back(std::move(entry));
    }
  }
  values["field_values"] = std::move(field_values);
  return record::from_json<GQLProjectItemBasic>(values);
}

}  // namespace vesk::github
