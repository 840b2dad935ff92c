#include "handler/mcp/caller_headers.hpp"

#include "mcp_protocol/context.hpp"

#include <utility>

namespace vesk::handler::mcp {

McpCallerHeaders uncached_caller_headers(std::shared_ptr<const mcp_sign_in::VeskHeaderManager> manager) {
  return [manager = std::move(manager)](mcp_protocol::Context& ctx) {
    web::Request* request = ctx.request();
    const mcp_sign_in::HeaderMap completed =
        manager->ensure_headers(mcp_sign_in::request_headers(request), mcp_sign_in::safe_get_access_token(&ctx), &ctx,
                                request, /*enable_cache=*/false);
    return ExposedDefaultHeaders::from_headers(mcp_sign_in::to_snake_case_header_dict(completed).entries());
  };
}

}  // namespace vesk::handler::mcp
