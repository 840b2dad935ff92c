// Which routes can be tools, and the parameters and argument record of each.

#include "handler/header.hpp"
#include "handler/mcp/mcp_web_app_handler.hpp"
#include "handler/mcp/type_names.hpp"
#include "mcp_protocol/tool.hpp"

#include <set>
#include <stdexcept>

namespace vesk::handler::mcp {
namespace {

using record::Kind;

// Besides the caller's headers (is_headers_type).
constexpr std::string_view kExcludedParameterNames[] = {"Request",          "Response",          "JSONResponse",
                                                        "RedirectResponse", "StreamingResponse", "BackgroundTasks"};

constexpr std::string_view kUnsupportedFieldNames[] = {"InputFile", "UploadFile", "bytes", "bytearray",
                                                       "type",      "module",     "object"};

bool is_unsupported_kind(const record::Type& type) {
  if (type.kind() == Kind::kInputFile || type.kind() == Kind::kBytes) return true;
  if (type.kind() != Kind::kOpaque) return false;
  for (const auto name : kUnsupportedFieldNames) {
    if (type.opaque_name() == name) return true;
  }
  return false;
}

// `visiting` stops a record that holds itself (directly or through others)
// from making the walk endless: a record already under examination counts as
// compatible where it recurs.
bool check_record(const record::RecordType& model, std::set<const record::RecordType*>& visiting) {
  if (!visiting.insert(&model).second) return false;
  for (const auto& field : model.fields()) {
    const record::Type& type = field.type();
    if (McpWebAppHandler::is_excluded_mcp_request_field(type) && field.required()) return true;
    if (is_record_type(type) && check_record(type.record(), visiting)) return true;
    for (const auto& argument : type.args()) {
      if (is_record_type(argument) && check_record(argument.record(), visiting)) return true;
    }
  }
  visiting.erase(&model);
  return false;
}

}  // namespace

bool McpWebAppHandler::is_excluded_parameter(const std::optional<record::Type>& param_type) {
  if (!param_type) return false;
  if (is_headers_type(param_type)) return true;
  const std::string name = declared_type_name(param_type);
  for (const auto excluded : kExcludedParameterNames) {
    if (name == excluded) return true;
  }
  return false;
}

bool McpWebAppHandler::is_excluded_mcp_request_field(const record::Type& param_type) {
  return param_type.any_of(is_unsupported_kind);
}

bool McpWebAppHandler::check_mcp_request_parameter(const record::RecordType& model_type) {
  std::set<const record::RecordType*> visiting;
  return check_record(model_type, visiting);
}

bool McpWebAppHandler::has_unsupported_mcp_request_parameters(const RouteHandler& handler) {
  for (const Param& param : handler.params()) {
    if (is_excluded_parameter(param.type)) continue;
    if (!param.type || !is_record_type(*param.type)) {
      throw std::invalid_argument("parameter '" + param.name + "' of " + handler.name() +
                                  " is not a record (declared type " +
                                  (param.type ? param.type->display_name() : std::string("none")) +
                                  "), so it cannot be a tool argument");
    }
    if (check_mcp_request_parameter(param.type->record())) return true;
  }
  return false;
}

bool McpWebAppHandler::is_invalid_mcp_tool(const RouteHandler& handler) {
  if (has_unsupported_mcp_request_parameters(handler)) return true;
  return handler.is_excluded_from_mcp();
}

record::Type McpWebAppHandler::process_record_model_for_mcp(const record::Type& model_type) {
  if (!is_record_type(model_type)) return model_type;
  const record::RecordType& model = model_type.record();
  std::vector<const record::FieldSpec*> kept;
  for (const auto& field : model.fields()) {
    if (!field.required() && is_excluded_mcp_request_field(field.type())) continue;
    kept.push_back(&field);
  }
  if (kept.size() == model.fields().size()) return model_type;
  // Made from the kept fields alone: the original's whole-record checks and
  // its bindings to C++ members stay with the original.
  record::RecordBuilder builder(model.name() + "McpFiltered");
  for (const auto* field : kept) builder.field(field->name(), field->type(), field->options());
  return record::Type::record(builder.build());
}

ToolParameters McpWebAppHandler::process_handler_parameters(const RouteHandler& handler) {
  ToolParameters result;
  for (const Param& param : handler.params()) {
    if (is_excluded_parameter(param.type)) {
      result.validation_fields.emplace_back(param.name, record::Type::any(),
                                            record::FieldOptions{.default_value = json::Value(nullptr)});
      continue;
    }
    const record::Type tool_type = process_record_model_for_mcp(param.type.value_or(record::Type::any()));
    result.wrapper_signature_params.push_back(mcp_protocol::ToolParameter{param.name, tool_type, param.default_value, {}});
    result.validation_fields.emplace_back(param.name, tool_type,
                                          record::FieldOptions{.default_value = param.default_value});
  }
  return result;
}

namespace {

std::vector<ArgumentSource> argument_sources(const RouteHandler& handler, const record::RecordType& validation_model) {
  std::vector<ArgumentSource> sources;
  sources.reserve(handler.params().size());
  for (const Param& param : handler.params()) {
    if (declared_type_name(param.type) == "Context") {
      sources.push_back(ArgumentSource::none);
    } else if (is_headers_type(param.type)) {
      sources.push_back(ArgumentSource::headers);
    } else if (param.type && is_record_type(*param.type)) {
      const auto* field = validation_model.field(param.name);
      const bool filtered =
          field != nullptr && is_record_type(field->type()) && &field->type().record() != &param.type->record();
      sources.push_back(filtered ? ArgumentSource::filtered_record : ArgumentSource::record);
    } else {
      sources.push_back(ArgumentSource::value);
    }
  }
  return sources;
}

}  // namespace

std::optional<RouteTool> McpWebAppHandler::create_tool_wrapper(const std::string& name,
                                                               const RouteHandlerPtr& handler) {
  if (is_invalid_mcp_tool(*handler)) return std::nullopt;
  ToolParameters parameters = process_handler_parameters(*handler);
  record::RecordBuilder builder(name + "Arguments");
  for (auto& field : parameters.validation_fields) builder.field(std::move(field));
  auto validation_model = builder.build();
  auto sources = argument_sources(*handler, *validation_model);
  return RouteTool{name, handler, std::move(validation_model), std::move(parameters.wrapper_signature_params),
                   std::move(sources)};
}

}  // namespace vesk::handler::mcp
