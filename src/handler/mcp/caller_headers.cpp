#include "handler/mcp/caller_headers.hpp"

#include "mcp_protocol/context.hpp"
#include "web/request.hpp"

#include <utility>

namespace vesk::handler::mcp {

McpCallerHeaders uncached_caller_headers(std::shared_ptr<const mcp_sign_in::VeskHeaderManager> manager) {
  return [manager = std::move(manager)](mcp_protocol::Context& ctx) {
    web::Request* request = ctx.request();
    const mcp_sign_in::HeaderMap completed =
        manager->ensure_headers(mcp_sign_in::request_headers(request), mcp_sign_in::safe_get_access_token(&ctx), &ctx,
                                request, /*enable_cache=*/false);
    ExposedDefaultHeaders headers =
        ExposedDefaultHeaders::from_headers(mcp_sign_in::to_snake_case_header_dict(completed).entries());
    // A user check of the tool (common::Caller) tells the request whom it
    // verified, so the tool's work and answer count against that user.
    headers.verified_owner = request != nullptr ? request->verified_owner : nullptr;
    return headers;
  };
}

}  // namespace vesk::handler::mcp
