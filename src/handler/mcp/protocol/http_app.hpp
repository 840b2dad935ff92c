#pragma once
// The streamable-HTTP transport of one MCP server, served statelessly: every
// POST carries one JSON-RPC message (or a batch) and gets its answers as
// application/json; no session id is issued and no server-sent stream is
// opened, so GET and DELETE answer 405.

#include "handler/mcp/protocol/origin_policy.hpp"
#include "handler/mcp/protocol/server.hpp"
#include "web/app.hpp"

#include <memory>
#include <string>

namespace vesk::handler::mcp::protocol {

struct HttpAppOptions {
  // Where the endpoint sits inside the application: "/mcp", or "" for the
  // application's root.
  std::string endpoint_path = "/mcp";
  OriginPolicy origins;
};

// The application of `server`; mount it under a prefix of the web application.
// The server's authentication provider, when it has one, installs its routes
// and middleware here and authenticates every POST.
[[nodiscard]] std::shared_ptr<web::App> make_http_app(std::shared_ptr<const Server> server, HttpAppOptions options = {});

}  // namespace vesk::handler::mcp::protocol
