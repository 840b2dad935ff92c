#include "mcp_sign_in/header_manager.hpp"

#include "host/logging.hpp"
#include "mcp_protocol/access_token.hpp"
#include "mcp_protocol/context.hpp"
#include "web/headers.hpp"
#include "web/request.hpp"

#include <any>
#include <exception>
#include <string>

namespace vesk::mcp_sign_in {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("handler.mcp.header_manager"); }

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// A stored map counts only when it holds something.
std::optional<HeaderMap> non_empty(HeaderMap map) {
  if (map.empty()) return std::nullopt;
  return map;
}

}  // namespace

mcp_protocol::AccessToken* safe_get_access_token(const mcp_protocol::Context* ctx) noexcept {
  return ctx == nullptr ? nullptr : ctx->access_token().get();
}

HeaderMap request_headers(const web::Request* request) {
  HeaderMap headers;
  if (request == nullptr) return headers;
  for (const auto& [name, value] : request->headers) headers.set(name, value);
  return headers;
}

bool has_api_key(const HeaderMap& headers) noexcept {
  for (const auto& [name, value] : headers.entries()) {
    if (web::iequals(name, "x-api-key") && !value.empty()) return true;
  }
  return false;
}

HeaderMap process_colon_separated_api_key(const HeaderMap& headers) {
  HeaderMap processed = headers;
  const std::string* api_key_header = nullptr;
  const std::string* api_key_value = nullptr;
  for (const auto& [name, value] : headers.entries()) {
    if (web::iequals(name, "x-api-key")) {
      api_key_header = &name;
      api_key_value = &value;
      break;
    }
  }
  if (api_key_value == nullptr || api_key_value->empty()) return processed;
  const auto colon = api_key_value->find(':');
  if (colon == std::string::npos) return processed;
  processed.set(*api_key_header, api_key_value->substr(0, colon));
  bool has_authorization = false;
  for (const auto& [name, value] : headers.entries()) {
    has_authorization = has_authorization || web::iequals(name, "authorization");
  }
  if (!has_authorization) processed.set("Authorization", "Bearer " + api_key_value->substr(colon + 1));
  return processed;
}

HeaderMap to_snake_case_header_dict(const HeaderMap& headers) {
  HeaderMap snake;
  for (const auto& [name, value] : headers.entries()) {
    std::string key = web::ascii_lower(name);
    for (char& c : key) {
      if (c == '-') c = '_';
    }
    snake.set(trim(key), value);
  }
  return snake;
}

HeaderMap VeskHeaderManager::ensure_headers(const std::optional<HeaderMap>& base_headers,
                                            mcp_protocol::AccessToken* access_token, mcp_protocol::Context* ctx,
                                            web::Request* request, bool enable_cache) const {
  if (enable_cache) {
    if (auto cached = get_cached_headers(access_token, ctx, request)) return std::move(*cached);
  }
  static const HeaderMap kNoHeaders;
  HeaderMap processed = process_colon_separated_api_key(base_headers ? *base_headers : kNoHeaders);
  if (!has_api_key(processed)) {
    const auto minted = mint_headers(access_token);
    if (minted && !minted->empty()) {
      log()->info("Minted VESK headers for OAuth session");
      for (const auto& [name, value] : minted->entries()) processed.set(name, value);
    } else {
      log()->info("Unable to mint VESK headers; headers remain unchanged");
    }
  }
  if (enable_cache) cache_headers(processed, access_token, ctx, request);
  return processed;
}

std::optional<HeaderMap> VeskHeaderManager::mint_headers(const mcp_protocol::AccessToken* access_token) const {
  if (access_token == nullptr || access_token->token.empty() || !token_mapper_) return std::nullopt;
  try {
    return token_mapper_->mint_headers(*access_token);
  } catch (const std::exception& e) {
    // The mapper's messages name the refusal (domain, verification), never a token.
    log()->info("Failed to mint VESK headers: {}", e.what());
    return std::nullopt;
  }
}

std::optional<HeaderMap> VeskHeaderManager::get_cached_headers(const mcp_protocol::AccessToken* access_token,
                                                               const mcp_protocol::Context* ctx,
                                                               const web::Request* request) {
  if (access_token != nullptr && !access_token->claims.empty()) {
    if (const auto* stored = access_token->claims.if_contains(VESK_HEADERS_STATE_KEY);
        stored != nullptr && stored->is_object()) {
      if (auto map = non_empty(HeaderMap::from_json(stored->get_object()))) return map;
    }
  }
  if (ctx != nullptr) {
    if (const std::any* stored = ctx->find_state(VESK_HEADERS_STATE_KEY)) {
      if (auto map = non_empty(std::any_cast<const HeaderMap&>(*stored))) return map;
    }
  }
  if (request != nullptr) {
    if (const auto it = request->state.find(std::string(VESK_HEADERS_STATE_KEY)); it != request->state.end()) {
      if (const auto* map = std::any_cast<HeaderMap>(&it->second)) {
        if (auto copy = non_empty(*map)) return copy;
      }
    }
  }
  return std::nullopt;
}

void VeskHeaderManager::cache_headers(const HeaderMap& headers, mcp_protocol::AccessToken* access_token,
                                      mcp_protocol::Context* ctx, web::Request* request) {
  if (request != nullptr) request->state.insert_or_assign(std::string(VESK_HEADERS_STATE_KEY), headers);
  if (ctx != nullptr) ctx->set_state(std::string(VESK_HEADERS_STATE_KEY), headers);
  if (access_token != nullptr) access_token->claims[VESK_HEADERS_STATE_KEY] = headers.to_json();
}

}  // namespace vesk::mcp_sign_in
