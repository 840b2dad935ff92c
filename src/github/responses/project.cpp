#include "github/responses/project.hpp"

#include "github/helpers/common.hpp"
#include "github/utils/json_value.hpp"
#include "host/logging.hpp"
#include "record/typed_record.hpp"

#include <algorithm>
#include <cstdlib>

namespace vesk::github {
namespace {

using record::Record;

json::Value text_or(const json::Value& data, const char* key, const char* fallback) {
  return member_or(data, key, json::Value(fallback));
}

json::Array names_of(const json::Value& data, const char* connection, const char* key) {
  json::Array out;
  const json::Value nodes = member_or(member_or(data, connection, json::Object{}), "nodes", json::Array{});
  if (nodes.is_null()) return out;
  if (!nodes.is_array()) {
    throw record::ValidationError("Content", {{{std::string(connection), "nodes"}, "Input should be a valid list", "list_type"}});
  }
  for (const auto& node : nodes.as_array()) out.push_back(member_or(node, key));
  return out;
}

json::Value date_json(const std::optional<DateTime>& value) {
  return value ? json::Value(to_iso(*value)) : json::Value(nullptr);
}

// A number value of the dictionary form: a number, or decimal text.
std::optional<double> read_number(const json::Value& v, bool& failed) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number()) return v.to_number<double>();
  if (v.is_string()) {
    const std::string text(v.get_string());
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return parsed;
  }
  failed = true;
  return std::nullopt;
}

std::string login_of(const json::Value& object, const char* key) {
  const json::Value account = member_or(object, key, json::Object{});
  const json::Value* login = member(&account, "login");
  if (login == nullptr) return "";
  if (!login->is_string()) {
    throw record::ValidationError("Project", {{{std::string(key)}, "Input should be a valid string", "string_type"}});
  }
  return std::string(login->get_string());
}

}  // namespace

const record::RecordType& Content::record_type() {
  static const auto type =
      Record<Content>("Content")
          .description("Content of a project item.")
          .field(&Content::title, "title", {.description = "Title of the project item"})
          .field(&Content::body, "body", {.default_value = nullptr, .description = "Body of the project item"})
          .field(&Content::number, "number", {.default_value = nullptr, .description = "Number of the project item"})
          .field(&Content::state, "state", {.default_value = nullptr, .description = "State of the project item"})
          .field(&Content::url, "url", {.default_value = nullptr, .description = "URL of the project item"})
          .field(&Content::labels, "labels", {.default_value = json::Array{}, .description = "Labels of the project item"})
          .field(&Content::assignees, "assignees",
                 {.default_value = json::Array{}, .description = "Assignees of the project item"})
          .field(&Content::milestone, "milestone",
                 {.default_value = nullptr, .description = "Milestone of the project item"})
          .field(&Content::repository, "repository",
                 {.default_value = nullptr, .description = "Repository of the project item"})
          .build();
  return *type;
}

Content Content::from_github(const json::Value& data) {
  if (!is_set(data)) return Content{};
  json::Object values;
  values["title"] = text_or(data, "title", "");
  values["body"] = text_or(data, "body", "");
  values["number"] = member_or(data, "number");
  values["state"] = is_set(member(&data, "issueState")) ? member_or(data, "issueState") : member_or(data, "prState");
  values["url"] = member_or(data, "url");
  values["labels"] = names_of(data, "labels", "name");
  values["assignees"] = names_of(data, "assignees", "login");
  const json::Value* milestone = member(&data, "milestone");
  values["milestone"] = is_set(milestone) ? member_or(*milestone, "title") : json::Value(nullptr);
  const json::Value* repository = member(&data, "repository");
  values["repository"] = is_set(repository) ? member_or(*repository, "name") : json::Value(nullptr);
  return record::from_json<Content>(values);
}

Content Content::from_dict(const json::Value& data) {
  json::Object values;
  values["title"] = text_or(data, "title", "");
  values["body"] = text_or(data, "body", "");
  for (const char* key : {"number", "state", "url", "labels", "assignees", "milestone", "repository"}) {
    values[key] = member_or(data, key);
  }
  return record::from_json<Content>(values);
}

const record::RecordType& ProjectItem::record_type() {
  static const auto type =
      Record<ProjectItem>("ProjectItem")
          .description("Project item.")
          .field(&ProjectItem::id, "id", {.description = "ID of the project item"})
          .field(&ProjectItem::type, "type", {.description = "Type of the project item"})
          .field(&ProjectItem::title, "title", {.description = "Title of the project item"})
          .field(&ProjectItem::status, "status", {.description = "Status of the project item"})
          .field(&ProjectItem::content, "content", {.description = "Content of the project item"})
          .field(&ProjectItem::field_values, "field_values", {.description = "Custom Fields of the project item"})
          .field(&ProjectItem::created_at, "created_at", {.description = "Created at of the project item"})
          .field(&ProjectItem::updated_at, "updated_at", {.description = "Updated at of the project item"})
          .build();
  return *type;
}

ProjectItem ProjectItem::from_github(const json::Value& data) {
  json::Value title = "";
  json::Value status = "";
  json::Array field_values;
  const json::Value nodes = member_or(member_or(data, "fieldValues", json::Object{}), "nodes");
  if (is_set(nodes) && nodes.is_array()) {
    for (const auto& node : nodes.get_array()) {
      if (!is_set(node) || !node.is_object()) continue;
      const json::Value* name = member(member(&node, "field"), "name");
      if (!is_set(name)) continue;
      const auto& n = node.get_object();
      if (*name == "Title" && n.contains("text")) {
        title = n.at("text");
      } else if (*name == "Status" && n.contains("name")) {
        status = n.at("name");
      }
      json::Object entry{{"name", *name}};
      if (n.contains("optionId")) {
        entry["value"] = member_or(node, "name");
        entry["field_type"] = GQLProjectItemFieldSingleSelectValue::FIELD_TYPE;
        entry["option_id"] = n.at("optionId");
      } else if (n.contains("text")) {
        entry["value"] = n.at("text");
        entry["field_type"] = GQLProjectItemFieldTextValue::FIELD_TYPE;
      } else if (n.contains("date")) {
        entry["value"] = is_set(n.at("date")) ? date_json(parse_date(n.at("date"))) : json::Value(nullptr);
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
  json::Object values;
  values["id"] = text_or(data, "id", "");
  values["type"] = text_or(data, "type", "");
  values["title"] = title;
  values["status"] = status;
  values["content"] = record::to_json(Content::from_github(member_or(data, "content", json::Object{})));
  values["field_values"] = std::move(field_values);
  values["created_at"] = text_or(data, "createdAt", "");
  values["updated_at"] = text_or(data, "updatedAt", "");
  return record::from_json<ProjectItem>(values);
}

ProjectItem ProjectItem::from_dict(const json::Value& data) {
  json::Array field_values;
  const json::Value entries = member_or(data, "field_values", json::Array{});
  for (const auto& entry : entries.as_array()) {
    if (!is_set(entry)) continue;
    const json::Value* name = member(&entry, "name");
    if (!is_set(name)) continue;
    const json::Value field_type = member_or(entry, "field_type");
    const json::Value value = member_or(entry, "value");
    json::Object out{{"name", *name}, {"field_type", field_type}};
    if (field_type == "single_select") {
      out["value"] = value;
      out["option_id"] = member_or(entry, "option_id");
    } else if (field_type == "date") {
      out["value"] = is_set(value) ? date_json(parse_date(value)) : json::Value(nullptr);
    } else if (field_type == "number") {
      bool failed = false;
      const auto number = read_number(value, failed);
      if (failed) {
        host::logger("github")->warn("Failed to convert number value for field: {}. Value: {}",
                                     name->is_string() ? std::string(name->get_string()) : json::dump(*name),
                                     value.is_string() ? std::string(value.get_string()) : json::dump(value));
        continue;
      }
      out["value"] = number ? json::Value(*number) : json::Value(nullptr);
    } else if (field_type == "text") {
      out["value"] = value;
    } else {
      host::logger("github")->warn("Unsupported field type: {} for field: {}",
                                   field_type.is_null() ? std::string("None")
                                   : field_type.is_string() ? std::string(field_type.get_string())
                                                            : json::dump(field_type),
                                   name->is_string() ? std::string(name->get_string()) : json::dump(*name));
      continue;
    }
    field_values.push_back(std::move(out));
  }
  json::Object values;
  for (const char* key : {"id", "type", "title", "status"}) values[key] = text_or(data, key, "");
  values["content"] = record::to_json(Content::from_dict(member_or(data, "content", json::Object{})));
  values["field_values"] = std::move(field_values);
  values["created_at"] = text_or(data, "created_at", "");
  values["updated_at"] = text_or(data, "updated_at", "");
  return record::from_json<ProjectItem>(values);
}

json::Object ProjectItem::model_dump() const { return record::to_json(*this).as_object(); }

const record::RecordType& Project::record_type() {
  static const auto type =
      Record<Project>("Project")
          .description("GitHub Project V2 representation.")
          .field(&Project::number, "number", {.description = "Project number"})
          .field(&Project::title, "title", {.description = "Project title"})
          .field(&Project::description, "description", {.default_value = nullptr, .description = "Project description"})
          .field(&Project::state, "state", {.description = "State of the project"})
          .field(&Project::owner, "owner", {.description = "Project owner"})
          .field(&Project::creator, "creator", {.default_value = nullptr, .description = "Project creator"})
          .field(&Project::public_, "public", {.default_value = false, .description = "Whether the project is public"})
          .field(&Project::created_at, "created_at", {.description = "Created at of the project"})
          .field(&Project::updated_at, "updated_at", {.description = "Updated at of the project"})
          .build();
  return *type;
}

const record::RecordType& ProjectListMeta::record_type() {
  using T = ProjectListMeta;
  static const auto type =
      Record<T>("ProjectListMeta")
          .description("Metadata for project list response.")
          .field(&T::page, "page", {.default_value = 0, .description = "Page number"})
          .field(&T::limit, "limit", {.default_value = 0, .description = "Limit number"})
          .field(&T::total, "total", {.default_value = 0, .description = "Total count of projects"})
          .field(&T::total_page, "total_page", {.default_value = 0, .description = "Total number of pages"})
          .field(&T::has_next, "has_next", {.default_value = false, .description = "Whether there is a next page"})
          .field(&T::has_prev, "has_prev", {.default_value = false, .description = "Whether there is a previous page"})
          .build();
  return *type;
}

const record::RecordType& ProjectListResponse::record_type() {
  static const auto type =
      Record<ProjectListResponse>("ProjectListResponse")
          .description("Response model for project list queries.")
          .field(&ProjectListResponse::data, "data",
                 {.default_value = json::Array{}, .description = "List of formatted projects"})
          .field(&ProjectListResponse::meta, "meta", {.description = "Response metadata"})
          .build();
  return *type;
}

ProjectListResponse ProjectListResponse::from_dict(const json::Array& data, std::int64_t per_page, std::int64_t page) {
  ProjectListResponse out;
  out.meta.page = page;
  out.meta.limit = per_page;
  if (data.empty()) return out;
  std::vector<Project> formatted;
  for (const auto& object : data) {
    if (!is_set(object)) continue;
    const json::Value* number = member(&object, "number");
    const json::Value* title = member(&object, "title");
    if (number == nullptr || number->is_null() || title == nullptr || title->is_null()) continue;
    json::Object values;
    values["number"] = *number;
    values["title"] = *title;
    values["description"] = member_or(object, "description");
    values["state"] = text_or(object, "state", "");
    values["owner"] = login_of(object, "owner");
    values["creator"] = login_of(object, "creator");
    values["public"] = member_or(object, "public", false);
    values["created_at"] = text_or(object, "created_at", "");
    values["updated_at"] = text_or(object, "updated_at", "");
    formatted.push_back(record::from_json<Project>(values));
  }
  const auto total = static_cast<std::int64_t>(formatted.size());
  out.meta.total = total;
  out.meta.total_page = per_page > 0 ? (total + per_page - 1) / per_page : 1;
  // Pages are compared before they become an index: the caller's page number
  // has no upper bound, and (page - 1) * per_page would overflow for a huge one.
  const std::int64_t offset =
      per_page > 0 && page > 1 ? (page - 1 < out.meta.total_page ? (page - 1) * per_page : total) : 0;
  for (std::int64_t i = offset; i < std::min(total, offset + per_page); ++i) out.data.push_back(formatted[i]);
  out.meta.has_next = total > offset + per_page;
  out.meta.has_prev = per_page > 0 && page > 1;
  return out;
}

}  // namespace vesk::github
