#pragma once
// A tool: a name, a description, the JSON Schema of its arguments and the
// function that runs it. `make_tool` derives the input description from a
// parameter list the way a function signature would give it; the request
// context is never a listed parameter, every function receives it.

#include "json/json.hpp"
#include "mcp_protocol/context.hpp"
#include "record/type.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::mcp_protocol {

// Returns the tool's result. Throwing fails the call: a mcp_protocol::RpcError
// becomes a JSON-RPC error; anything else an `isError` result.
using ToolFunction = std::function<json::Value(Context& ctx, const json::Object& arguments)>;

struct ToolParameter {
  std::string name;
  record::Type type;
  std::optional<json::Value> default_value;  // none: the argument is required
  std::optional<std::string> description;
};

struct Tool {
  std::string name;
  std::optional<std::string> description;
  json::Object input_schema;
  // Declared when the result is a JSON object; the call then also carries it
  // as structured content.
  std::optional<json::Object> output_schema;
  ToolFunction function;
};

// The input schema is the JSON Schema of a record named `function_name` +
// "Arguments" with one field per parameter, in order. Throws
// record::SchemaError for a parameter type without a JSON form.
[[nodiscard]] Tool make_tool(std::string name, std::optional<std::string> description, std::string_view function_name,
                             const std::vector<ToolParameter>& parameters, const record::Type& result_type,
                             ToolFunction function);

// The `tools/list` entry of a tool.
[[nodiscard]] json::Object describe_tool(const Tool& tool);

}  // namespace vesk::mcp_protocol
