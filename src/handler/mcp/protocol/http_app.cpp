#include "handler/mcp/protocol/http_app.hpp"

#include "handler/mcp/protocol/jsonrpc.hpp"
#include "handler/mcp/protocol/versions.hpp"
#include "web/response.hpp"

#include <string_view>
#include <utility>

namespace vesk::handler::mcp::protocol {
namespace {

web::Response rpc_error_response(int status, ErrorCode code, std::string_view message, web::Headers headers = {}) {
  return web::json_response(error_message(nullptr, code, message), status, std::move(headers));
}

// Refusals that do not depend on the body; nullopt when the request may go on.
std::optional<web::Response> refuse_transport(const web::Request& request, const OriginPolicy& origins) {
  if (const auto* origin = request.headers.find("origin"); origin != nullptr && !origins.allows(*origin)) {
    return rpc_error_response(403, ErrorCode::kServerError, "Forbidden: Origin is not allowed");
  }
  if (const auto* version = request.headers.find("mcp-protocol-version");
      version != nullptr && !is_supported_protocol_version(*version)) {
    std::string supported;
    for (const auto v : kSupportedProtocolVersions) supported += (supported.empty() ? "" : ", ") + std::string(v);
    return rpc_error_response(400, ErrorCode::kServerError,
                              "Bad Request: Unsupported protocol version (supported versions: " + supported + ")");
  }
  return std::nullopt;
}

web::Response handle_post(const Server& server, const OriginPolicy& origins, web::Request& request) {
  if (auto refusal = refuse_transport(request, origins)) return std::move(*refusal);
  std::shared_ptr<AccessToken> access_token;
  if (const auto& provider = server.auth_provider()) access_token = provider->authenticate(request);

  json::Value body;
  try {
    body = json::parse(request.body);
  } catch (const json::ParseError&) {
    return rpc_error_response(400, ErrorCode::kParseError, "Parse error: Invalid JSON");
  }

  if (body.is_array()) {
    const auto& batch = body.get_array();
    if (batch.empty()) return rpc_error_response(400, ErrorCode::kInvalidRequest, "Invalid Request: empty batch");
    json::Array answers;
    for (const auto& message : batch) {
      if (auto answer = server.handle_message(message, &request, access_token)) answers.emplace_back(std::move(*answer));
    }
    if (answers.empty()) return web::plain_response("", 202);
    return web::json_response(answers);
  }

  auto answer = server.handle_message(body, &request, access_token);
  if (!answer) return web::plain_response("", 202);
  // A message we could not read at all is the request's fault, not a result.
  const bool unreadable = !body.is_object() || answer->at("id").is_null();
  return web::json_response(*answer, unreadable && answer->contains("error") ? 400 : 200);
}

web::Response method_not_allowed(const web::Request&) {
  return rpc_error_response(405, ErrorCode::kServerError, "Method not allowed.", {{"Allow", "POST"}});
}

}  // namespace

std::shared_ptr<web::App> make_http_app(std::shared_ptr<const Server> server, HttpAppOptions options) {
  auto app = std::make_shared<web::App>();
  if (const auto& provider = server->auth_provider()) provider->install(*app);
  const std::string path = options.endpoint_path.empty() ? "/" : options.endpoint_path;
  auto origins = std::make_shared<const OriginPolicy>(std::move(options.origins));
  web::RouteOptions hidden;
  hidden.include_in_schema = false;
  app->post(
      path, [server, origins](web::Request& request) { return handle_post(*server, *origins, request); }, hidden);
  app->get(path, method_not_allowed, hidden);
  app->del(path, method_not_allowed, hidden);
  return app;
}

}  // namespace vesk::handler::mcp::protocol
