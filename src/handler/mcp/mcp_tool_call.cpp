// One call of a route tool: complete the headers, take the API key the
// request's one check verified, rebuild the route's arguments, run the route
// through the answer wrapper and give its envelope as the result.

#include "handler/failure_text.hpp"
#include "handler/header.hpp"
#include "handler/mcp/caller_headers.hpp"
#include "handler/mcp/mcp_web_app_handler.hpp"
#include "host/logging.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_owner.hpp"
#include "host/runtime/work_context.hpp"
#include "mcp_protocol/caller_check.hpp"
#include "mcp_protocol/context.hpp"
#include "record/dynamic_record.hpp"
#include "record/errors.hpp"
#include "record/field_set.hpp"
#include "record/validate.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

#include <algorithm>
#include <any>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk::handler::mcp {
namespace {

// Looked up once: every call logs through it, and a look-up takes the
// registry's locks.
spdlog::logger& root_logger() {
  static const std::shared_ptr<spdlog::logger> logger = host::logger("root");
  return *logger;
}

json::Object error_result(std::string message) { return json::Object{{"error", std::move(message)}}; }

// ['request', 'headers']: the names as a list of texts is written in logs.
std::string name_list(const RouteArgs& args) {
  std::string out = "[";
  for (const auto& [name, value] : args.entries()) out += (out.size() > 1 ? ", '" : "'") + name + "'";
  return out + "]";
}

// The fields a record's input set, so the route sees which were given.
record::FieldSet fields_set(const record::RecordType& type, const json::Value* input) {
  record::FieldSet set;
  if (input == nullptr || !input->is_object()) return set;
  const auto& fields = type.fields();
  for (std::size_t at = 0; at < fields.size(); ++at) {
    if (input->get_object().contains(fields[at].name())) set.add(at);
  }
  return set;
}

// The key the request's one check verified at its edge, carried with the
// request (its refusal thrown as the check would throw it), else the key
// checked now: a call served without the HTTP transport checks for itself.
AuthenticatedKey verified_key(const AuthenticationSchema& schema, const mcp_sign_in::HeaderMap& headers,
                              const web::Request* request) {
  if (const auto* caller = mcp_protocol::carried_check(request)) {
    caller->throw_if_refused();
    if (caller->verified) {
      if (const auto* key = std::any_cast<AuthenticatedKey>(&caller->verified->key)) return *key;
    }
  }
  return schema.verify_authenticated(HttpHeaders(headers.entries()));
}

}  // namespace

json::Value McpWebAppHandler::call_tool(const ToolEnvironment& environment, const RouteTool& tool,
                                        mcp_protocol::Context& ctx, const json::Object& kwargs) {
  web::Request* request = ctx.request();
  mcp_protocol::AccessToken* access_token = mcp_sign_in::safe_get_access_token(&ctx);
  const mcp_sign_in::HeaderMap headers =
      environment.header_manager->ensure_headers(mcp_sign_in::request_headers(request), access_token, &ctx, request, true);

  // Whom the request's checks verified, where the MCP app holds its answer
  // against them (none for a call served without the app).
  const std::shared_ptr<host::runtime::VerifiedOwner> verified_owner =
      request != nullptr ? request->verified_owner : nullptr;
  AuthenticatedKey key;
  std::optional<host::runtime::ContextScope> as_verified;
  if (environment.authentication_schema && !tool.handler->is_public()) {
    key = verified_key(*environment.authentication_schema, headers, request);
    // The call's work counts against the verified key (and its user once the
    // tool's route verifies one), and the request's answer is held against it.
    as_verified.emplace(host::runtime::current_context().counted_under(key.memory_owner).following(verified_owner));
    if (verified_owner) verified_owner->verified(key.memory_owner);
    // Admitted against the verified key's share before the tool's route runs.
    host::runtime::admit_work(key.memory_owner);
  }

  RouteArgs arguments;
  try {
    arguments = transform_to_plugin_handler_argument(headers, tool, kwargs, key.client, verified_owner);
  } catch (const record::ValidationError& e) {
    return error_result(e.what());
  }

  // A tool with a time of its own has it from here, read from its validated
  // arguments (WorkContext::with_own_time, as an HTTP route's).
  std::optional<host::runtime::ContextScope> own_time;
  if (const auto time = tool.handler->time_limit_for(arguments)) {
    own_time.emplace(host::runtime::current_context().with_own_time(*time));
  }
  try {
    if (root_logger().should_log(spdlog::level::info)) {
      root_logger().info("Executing handler {} with params: {}", tool.name, name_list(arguments));
    }
    return execute_and_process_response(tool.handler, arguments, tool.name);
  } catch (const std::exception& e) {
    root_logger().info("Error executing handler {}: {}", tool.name, call_log_message(e));
    return error_result(caller_message(e));
  }
}

RouteArgs McpWebAppHandler::transform_to_plugin_handler_argument(
    const mcp_sign_in::HeaderMap& headers, const RouteTool& tool, const json::Object& kwargs,
    const std::shared_ptr<const VerifiedClient>& verified_client,
    const std::shared_ptr<host::runtime::VerifiedOwner>& verified_owner) {
  // Its values are handed on to the arguments, not copied again.
  record::DynamicRecord model = record::validate(*tool.validation_model, kwargs);
  const auto& params = tool.handler->params();
  RouteArgs arguments;
  arguments.reserve(params.size());
  for (std::size_t at = 0; at < params.size(); ++at) {
    const Param& param = params[at];
    const ArgumentSource source = tool.sources[at];
    if (source == ArgumentSource::none) continue;
    if (source == ArgumentSource::headers) {
      ExposedDefaultHeaders exposed = exposed_headers(headers);
      exposed.verified_client = verified_client;
      exposed.verified_owner = verified_owner;
      arguments.add(param.name, ArgValue::object(std::move(exposed)));
      continue;
    }
    json::Value* given = model.values_to_take().if_contains(param.name);
    if (given == nullptr) throw std::out_of_range("no field '" + param.name + "' in " + model.type().name());
    json::Value& value = *given;
    if ((source == ArgumentSource::record || source == ArgumentSource::filtered_record) && value.is_object()) {
      const record::RecordType& declared = param.type->record();
      if (source == ArgumentSource::filtered_record) {
        // The copy left fields out; the route's own record fills their defaults.
        arguments.add(param.name, ArgValue(record::validate(declared, std::move(value))));
      } else {
        // Made from the map, so the record keeps it where it is.
        arguments.add(param.name,
                      ArgValue(record::DynamicRecord(declared.shared_from_this(), std::move(value.get_object()),
                                                     fields_set(declared, kwargs.if_contains(param.name)))));
      }
      continue;
    }
    arguments.add(param.name, ArgValue(std::move(value)));
  }
  return arguments;
}

json::Value McpWebAppHandler::execute_and_process_response(const RouteHandlerPtr& handler, RouteArgs& args,
                                                           const std::string& tool_name) {
  try {
    WrappedAnswer answer = ResponseWrapper(handler)(args);
    return std::visit(
        [&](auto& value) -> json::Value {
          using T = std::decay_t<decltype(value)>;
          // Kind and status only: the body may hold the caller's data.
          if constexpr (std::is_same_v<T, JsonAnswer>) {
            root_logger().info("Response from handler {}: JSONResponse status {}", tool_name, value.status);
            // The answer may be most of what the call holds: handed on, not copied.
            return std::move(value.content);
          } else if constexpr (std::is_same_v<T, RedirectAnswer>) {
            root_logger().info("Response from handler {}: RedirectResponse status {}", tool_name, value.status);
            // The Location the HTTP route would send, encoded the same way.
            const auto response = web::redirect_response(value.url, value.status);
            return json::Object{{"redirect", response.headers.value_or("location", "")}, {"status", value.status}};
          } else {
            root_logger().info("Response from handler {}: StreamingResponse status {}", tool_name, value.status);
            return error_result("Request is correct and response is fetched, but we do not know how to handle it.");
          }
        },
        answer);
  } catch (const std::exception& e) {
    root_logger().info("Error in _execute_and_process_response: {}", call_log_message(e));
    throw;
  }
}

}  // namespace vesk::handler::mcp
