#include "mcp_sign_in/api_key_auth_middleware.hpp"

#include <utility>
#include <vector>

#include "json/utf8.hpp"
#include "web/headers.hpp"
#include "web/request.hpp"

namespace vesk::mcp_sign_in {
namespace {

// Bytes that do not decode are left out, not replaced.
std::string drop_invalid_utf8(std::string_view bytes) {
  if (json::utf8::is_valid(bytes)) return std::string(bytes);
  std::string kept;
  kept.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto decoded = json::utf8::decode(bytes);
    if (decoded.valid) kept.append(bytes.substr(0, decoded.length));
    bytes.remove_prefix(decoded.length);
  }
  return kept;
}

}  // namespace

std::optional<std::string> ApiKeyToAuthorizationMiddleware::get_api_key_value(const web::Headers& headers) {
  // Names repeated with identical bytes collapse to their last value at the
  // place of the first, so "the first x-api-key" means the first distinct name.
  std::vector<std::pair<std::string_view, std::string_view>> lookup;
  for (const auto& [name, value] : headers) {
    bool seen = false;
    for (auto& entry : lookup) {
      if (entry.first == name) {
        entry.second = value;
        seen = true;
        break;
      }
    }
    if (!seen) lookup.emplace_back(name, value);
  }
  for (const auto& [name, value] : lookup) {
    if (web::iequals(name, "x-api-key")) return drop_invalid_utf8(value);
  }
  return std::nullopt;
}

bool ApiKeyToAuthorizationMiddleware::has_authorization_header(const web::Headers& headers) {
  return headers.contains("authorization");
}

web::Headers ApiKeyToAuthorizationMiddleware::inject_authorization_header(const web::Headers& headers,
                                                                          const std::string& api_key_value) {
  const auto colon = api_key_value.find(':');
  const std::string api_key_part = api_key_value.substr(0, colon);
  const std::string token_part = colon == std::string::npos ? std::string() : api_key_value.substr(colon + 1);
  web::Headers rewritten;
  for (const auto& [name, value] : headers) {
    rewritten.add(name, web::iequals(name, "x-api-key") ? api_key_part : value);
  }
  rewritten.add("authorization", "Bearer " + token_part);
  return rewritten;
}

web::Response ApiKeyToAuthorizationMiddleware::operator()(web::Request& request, const web::Next& next) const {
  const auto api_key_value = get_api_key_value(request.headers);
  if (api_key_value && api_key_value->find(':') != std::string::npos && !has_authorization_header(request.headers)) {
    request.headers = inject_authorization_header(request.headers, *api_key_value);
  }
  return next(request);
}

web::Middleware api_key_to_authorization_middleware() { return ApiKeyToAuthorizationMiddleware{}; }

}  // namespace vesk::mcp_sign_in
