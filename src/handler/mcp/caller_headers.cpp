#include "handler/mcp/caller_headers.hpp"

#include "mcp_protocol/context.hpp"
#include "web/request.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace vesk::handler::mcp {

ExposedDefaultHeaders exposed_headers(const mcp_sign_in::HeaderMap& headers) {
  static constexpr std::string_view kBlanks = " \t\r\n\f\v";  // what the copy trims
  const auto plain = [](std::string_view name) {
    if (name.empty()) return true;
    if (kBlanks.find(name.front()) != std::string_view::npos || kBlanks.find(name.back()) != std::string_view::npos) {
      return false;
    }
    return std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  const bool all_plain =
      std::ranges::all_of(headers.entries(), [&](const auto& entry) { return plain(entry.first); });
  if (all_plain) return ExposedDefaultHeaders::from_headers(headers.entries());
  return ExposedDefaultHeaders::from_headers(mcp_sign_in::to_snake_case_header_dict(headers).entries());
}

McpCallerHeaders uncached_caller_headers(std::shared_ptr<const mcp_sign_in::VeskHeaderManager> manager) {
  return [manager = std::move(manager)](mcp_protocol::Context& ctx) {
    web::Request* request = ctx.request();
    const mcp_sign_in::HeaderMap completed =
        manager->ensure_headers(mcp_sign_in::request_headers(request), mcp_sign_in::safe_get_access_token(&ctx), &ctx,
                                request, /*enable_cache=*/false);
    ExposedDefaultHeaders headers = exposed_headers(completed);
    // A user check of the tool (common::Caller) tells the request whom it
    // verified, so the tool's work and answer count against that user.
    headers.verified_owner = request != nullptr ? request->verified_owner : nullptr;
    return headers;
  };
}

}  // namespace vesk::handler::mcp
