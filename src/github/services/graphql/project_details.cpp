#include "github/services/graphql/project_details.hpp"

#include "github/utils/json_value.hpp"
#include "record/typed_record.hpp"

namespace vesk::github {
namespace {

// The "nodes" of connection `key`: none when the key is absent; a present
// connection that is no object is refused.
const json::Value* connection_nodes(const json::Value& data, const char* key) {
  const json::Value* connection = member(&data, key);
  if (connection == nullptr) return nullptr;
  if (!connection->is_object()) {
    throw record::ValidationError("GQLProjectDetails", {{{std::string(key)}, "Input should be an object", "dict_type"}});
  }
  const json::Value* nodes = member(connection, "nodes");
  return is_set(nodes) && nodes->is_array() ? nodes : nullptr;
}

}  // namespace

const record::RecordType& GQLProjectDetails::record_type() {
  static const auto type =
      record::Record<GQLProjectDetails>("GQLProjectDetails")
          .description("Container for project-related data that can be used by GitHub entities.")
          .field(&GQLProjectDetails::project_items, "project_items",
                 {.default_value = json::Array{}, .description = "The project items of the project"})
          .field(&GQLProjectDetails::projects, "projects",
                 {.default_value = json::Array{}, .description = "The projects of the project"})
          .build();
  return *type;
}

std::optional<GQLProjectDetails> GQLProjectDetails::from_dict(const json::Value& data) {
  if (!is_set(data)) return std::nullopt;
  GQLProjectDetails details;
  if (const auto* nodes = connection_nodes(data, "projectItems")) {
    for (const auto& node : nodes->get_array()) {
      if (auto item = GQLProjectItemBasic::from_dict(node)) details.project_items.push_back(std::move(*item));
    }
  }
  if (const auto* nodes = connection_nodes(data, "projectsV2")) {
    for (const auto& node : nodes->get_array()) {
      if (auto project = GQLProjectBasic::from_dict(node)) details.projects.push_back(std::move(*project));
    }
  }
  if (details.project_items.empty() && details.projects.empty()) return std::nullopt;
  return details;
}

}  // namespace vesk::github
