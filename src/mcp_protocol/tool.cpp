#include "mcp_protocol/tool.hpp"

#include "record/field.hpp"
#include "record/record_type.hpp"
#include "record/schema.hpp"

namespace vesk::mcp_protocol {

Tool make_tool(std::string name, std::optional<std::string> description, std::string_view function_name,
               const std::vector<ToolParameter>& parameters, const record::Type& result_type, ToolFunction function) {
  record::RecordBuilder builder(std::string(function_name) + "Arguments");
  for (const auto& parameter : parameters) {
    record::FieldOptions options;
    options.default_value = parameter.default_value;
    options.description = parameter.description;
    builder.field(parameter.name, parameter.type, std::move(options));
  }
  const auto arguments = builder.build();
  const auto schema = record::json_schema(*arguments);

  Tool tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.input_schema = schema.as_object();
  // An arguments object with no parameters still has to say it is an object
  // with no members, or strict clients refuse the tool.
  if (!tool.input_schema.contains("properties")) tool.input_schema["properties"] = json::Object{};
  if (result_type.kind() == record::Kind::kMap) {
    tool.output_schema = json::Object{{"type", "object"}, {"additionalProperties", true}};
  }
  tool.function = std::move(function);
  return tool;
}

json::Object describe_tool(const Tool& tool) {
  json::Object entry;
  entry["name"] = tool.name;
  if (tool.description) entry["description"] = *tool.description;
  entry["inputSchema"] = tool.input_schema;
  if (tool.output_schema) entry["outputSchema"] = *tool.output_schema;
  return entry;
}

}  // namespace vesk::mcp_protocol
