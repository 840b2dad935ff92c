#include "common/remote/tool_route.hpp"

#include "common/remote/schema_records.hpp"
#include "handler/header.hpp"
#include "record/typed_record.hpp"

#include <optional>
#include <utility>

namespace vesk::common::remote {
namespace {

std::string description_of(const json::Object& tool_schema, const std::string& tool_name) {
  const json::Value* description = tool_schema.if_contains("description");
  if (description == nullptr) return "Remote tool: " + tool_name;
  if (description->is_string()) return std::string(description->get_string());
  if (description->is_null()) return {};
  return json::dump(*description);
}

// The caller's headers as the serving side handed them: the record object
// itself, or the record validated from JSON (an MCP call may do that).
std::optional<handler::ExposedDefaultHeaders> headers_of(const handler::RouteArgs& args) {
  const handler::ArgValue* arg = args.find(kHttpHeadersParam);
  if (arg == nullptr) return std::nullopt;
  if (const auto* headers = arg->get<handler::ExposedDefaultHeaders>()) return *headers;
  if (const record::DynamicRecord* record = arg->dynamic_record();
      record != nullptr && &record->type() == &handler::ExposedDefaultHeaders::record_type()) {
    return record::decode<handler::ExposedDefaultHeaders>(*record);
  }
  return std::nullopt;
}

}  // namespace

handler::RouteHandlerPtr convert_tool_schema_to_route_handler(const json::Object& tool_schema,
                                                              const std::string& display_name,
                                                              ToolExecutor executor) {
  const json::Value* name = tool_schema.if_contains("name");
  if (name == nullptr || !name->is_string()) throw ToolSchemaError("the tool description has no text \"name\"");
  std::string tool_name(name->get_string());

  json::Object input_schema;
  if (const json::Value* given = tool_schema.if_contains("input_schema")) {
    if (!given->is_object()) throw ToolSchemaError("the tool's \"input_schema\" is not an object");
    input_schema = given->get_object();
  }
  std::vector<handler::Param> parameters = create_function_parameters(tool_name, input_schema);
  std::string doc = description_of(tool_schema, tool_name);

  auto function = [tool_name, parameters, executor = std::move(executor)](const handler::RouteArgs& args)
      -> handler::RouteResult {
    const json::Object arguments = remove_none_values(extract_tool_arguments(parameters, args));
    const std::optional<handler::ExposedDefaultHeaders> headers = headers_of(args);
    return executor(tool_name, arguments, headers ? &*headers : nullptr);
  };
  return std::make_shared<handler::RouteHandler>(display_name, std::move(doc), std::move(parameters),
                                                 record::Type::any(), std::move(function));
}

}  // namespace vesk::common::remote
