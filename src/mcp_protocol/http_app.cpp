#include "mcp_protocol/http_app.hpp"

#include "host/logging.hpp"
#include "host/runtime/requester_scope.hpp"
#include "mcp_protocol/jsonrpc.hpp"
#include "mcp_protocol/versions.hpp"
#include "web/client_presence.hpp"
#include "web/content_coding.hpp"
#include "web/response.hpp"

#include <malloc.h>

#include <string_view>
#include <utility>

namespace vesk::mcp_protocol {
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

using Clock = std::chrono::steady_clock;

// The answer to a request of the batch that was not run because the request's
// time ran out; notifications and unreadable messages get none.
std::optional<json::Object> timed_out_answer(const json::Value& message) {
  if (!message.is_object()) return std::nullopt;
  const auto* id = message.get_object().if_contains("id");
  if (id == nullptr || !(id->is_string() || id->is_int64() || id->is_uint64())) return std::nullopt;
  return error_message(*id, ErrorCode::kServerError, "Request timed out: this call was not run");
}

web::Response serve_batch(const Server& server, const HttpAppOptions& options, web::Request& request,
                          const std::shared_ptr<AccessToken>& access_token, const json::Array& batch,
                          Clock::time_point deadline) {
  if (batch.empty()) return rpc_error_response(400, ErrorCode::kInvalidRequest, "Invalid Request: empty batch");
  if (batch.size() > options.max_batch_length) {
    return rpc_error_response(400, ErrorCode::kInvalidRequest,
                              "Invalid Request: a batch may hold at most " + std::to_string(options.max_batch_length) +
                                  " messages");
  }
  server.check_batch_caller(&request, access_token);
  // Nobody reads the answers of a client that has hung up: the rest of its batch is not run.
  const auto client = web::current_client_presence();
  json::Array answers;
  std::size_t skipped = 0;
  std::size_t served = 0;
  for (const auto& message : batch) {
    if (client.gone()) {
      host::logger("mcp")->info("MCP server {}: the client left; {} of {} batch messages were not run", server.name(),
                                batch.size() - served, batch.size());
      return web::plain_response("", 202);
    }
    std::optional<json::Object> answer;
    if (Clock::now() >= deadline) {
      answer = timed_out_answer(message);
      ++skipped;
    } else {
      answer = server.handle_message(message, &request, access_token);
    }
    if (answer) answers.emplace_back(std::move(*answer));
    ++served;
  }
  if (skipped > 0) {
    host::logger("mcp")->warn("MCP server {}: the request's time ran out; {} of {} batch messages were not run",
                                 server.name(), skipped, batch.size());
  }
  if (answers.empty()) return web::plain_response("", 202);
  return web::json_response(answers);
}

// Whether `request` comes from a caller a batch would be served for. The
// provider's refusal leaves, as the endpoint itself would refuse; a key that
// does not pass counts as no key.
bool has_valid_key(const Server& server, web::Request& request, const std::shared_ptr<AccessToken>& access_token) {
  try {
    server.check_batch_caller(&request, access_token);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The route's bound on the body, from the head alone.
std::optional<std::size_t> body_limit(const Server& server, const HttpAppOptions& options, const web::Request& head) {
  web::Request request = head;
  std::shared_ptr<AccessToken> access_token;
  if (const auto& provider = server.auth_provider()) access_token = provider->authenticate(request);
  if (has_valid_key(server, request, access_token)) return std::nullopt;
  return options.max_keyless_body_bytes;
}

web::Response serve_post(const Server& server, const HttpAppOptions& options, web::Request& request) {
  // The calls' fan-outs and page walks stop at the deadline as they do when
  // the client hangs up. A tool with a time of its own runs past it (its
  // call opens its own scope); a batch starts no message once it has passed.
  const auto caller = host::runtime::operation_requester(options.request_deadline);
  const auto deadline = *caller->deadline();
  const host::runtime::RequesterScope scope(caller);
  if (auto refusal = refuse_transport(request, options.origins)) return std::move(*refusal);
  std::shared_ptr<AccessToken> access_token;
  if (const auto& provider = server.auth_provider()) access_token = provider->authenticate(request);
  // Refused on its length, before the text is parsed, when the transport
  // could not bound it from the head (the body came with the head).
  if (request.body.size() > options.max_keyless_body_bytes && !has_valid_key(server, request, access_token)) {
    return rpc_error_response(413, ErrorCode::kInvalidRequest,
                              "Request body too large: a caller without a valid API key may send at most " +
                                  std::to_string(options.max_keyless_body_bytes) + " bytes");
  }

  json::Value body;
  try {
    body = json::parse(request.body);
  } catch (const json::ParseError&) {
    return rpc_error_response(400, ErrorCode::kParseError, "Parse error: Invalid JSON");
  }

  if (body.is_array()) return serve_batch(server, options, request, access_token, body.get_array(), deadline);

  if (auto prepared =
          server.prepared_answer(body, web::accepts_gzip(request.headers.value_or("Accept-Encoding", "")))) {
    return std::move(*prepared);
  }

  auto answer = server.handle_message(body, &request, access_token);
  if (!answer) return web::plain_response("", 202);
  // A message we could not read at all is the request's fault, not a result.
  const bool unreadable = !body.is_object() || answer->at("id").is_null();
  return web::json_response(*answer, unreadable && answer->contains("error") ? 400 : 200);
}

web::Response handle_post(const Server& server, const HttpAppOptions& options, web::Request& request) {
  // Every parsed tree and answer of the request is freed when serve_post
  // returns. glibc keeps freed memory in the arena of the thread that used it,
  // so each serving thread would otherwise hold the peak of the largest
  // request it ever served.
  auto response = serve_post(server, options, request);
  if (request.body.size() + response.body.size() >= kReleaseMemoryAfterBytes) malloc_trim(0);
  return response;
}

web::Response method_not_allowed(const web::Request&) {
  return rpc_error_response(405, ErrorCode::kServerError, "Method not allowed.", {{"Allow", "POST"}});
}

}  // namespace

std::shared_ptr<web::App> make_http_app(std::shared_ptr<const Server> server, HttpAppOptions options) {
  auto app = std::make_shared<web::App>();
  if (const auto& provider = server->auth_provider()) provider->install(*app);
  const std::string path = options.endpoint_path.empty() ? "/" : options.endpoint_path;
  auto shared_options = std::make_shared<const HttpAppOptions>(std::move(options));
  web::RouteOptions hidden;
  hidden.include_in_schema = false;
  web::RouteOptions post_options = hidden;
  post_options.body_limit = [server, shared_options](const web::Request& head) {
    return body_limit(*server, *shared_options, head);
  };
  app->post(
      path,
      [server, shared_options](web::Request& request) { return handle_post(*server, *shared_options, request); },
      std::move(post_options));
  app->get(path, method_not_allowed, hidden);
  app->del(path, method_not_allowed, hidden);
  return app;
}

}  // namespace vesk::mcp_protocol
