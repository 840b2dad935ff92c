#pragma once
// The POST route of one remote tool: its parameters come from the tool's JSON
// Schema (schema_records.hpp); a call turns the validated request back into
// the tool's arguments and hands them, with the caller's headers, to whoever
// runs the tool. Built once per tool and load, never per call.

#include "handler/route_handler.hpp"
#include "json/json.hpp"

#include <functional>
#include <string>

namespace vesk::handler {
struct ExposedDefaultHeaders;
}  // namespace vesk::handler

namespace vesk::common::remote {

// Runs one tool by its full name; `headers` is null when the call carried none.
using ToolExecutor = std::function<json::Value(const std::string& tool_name, const json::Object& arguments,
                                               const handler::ExposedDefaultHeaders* headers)>;

// The route function of `tool_schema` ({"name", "description", "input_schema"})
// named `display_name` (the tool key). Its documentation is the "description"
// member when there is one (null reads as empty), else "Remote tool: " + name.
// Calls hand `executor` the tool's "name" (not the key), the request's fields
// without null values, and the headers. Throws ToolSchemaError for a
// description without a text "name" or with a schema no record can be made of.
[[nodiscard]] handler::RouteHandlerPtr convert_tool_schema_to_route_handler(const json::Object& tool_schema,
                                                                            const std::string& display_name,
                                                                            ToolExecutor executor);

}  // namespace vesk::common::remote
