#pragma once
// Completes the headers of an MCP tool call into what route functions expect:
// a client key in "X-Api-Key" and "Bearer <user token>" in "Authorization".
// A colon-joined "X-Api-Key" (client key, colon, user token) is split; a call
// without any API key gets platform headers minted by the token mapper from
// its access token (a Google sign-in), when there is a mapper. The completed
// map is kept in the request, the MCP context and the token's claims, so later
// calls within the same request, context or token reuse it.

#include "mcp_sign_in/header_map.hpp"
#include "mcp_sign_in/token_mapper.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace vesk::web {
struct Request;
}  // namespace vesk::web

namespace vesk::mcp_protocol {
class Context;
struct AccessToken;
}  // namespace vesk::mcp_protocol

namespace vesk::mcp_sign_in {

// The key under which a completed header map is kept in each store.
inline constexpr std::string_view VESK_HEADERS_STATE_KEY = "vesk_headers";

// The access token of the MCP request behind `ctx`, or null (also when there
// is no context).
[[nodiscard]] mcp_protocol::AccessToken* safe_get_access_token(const mcp_protocol::Context* ctx) noexcept;

// The headers of a web request by name as the transport gives them (a name
// sent twice keeps its last value); empty without a request.
[[nodiscard]] HeaderMap request_headers(const web::Request* request);

// True when an entry named "x-api-key" in any letter case has a non-empty value.
[[nodiscard]] bool has_api_key(const HeaderMap& headers) noexcept;

// A copy of `headers` in which the first "x-api-key" entry (any letter case)
// holding a colon keeps only the part before the first colon, and, unless an
// "authorization" entry (any letter case) exists, "Authorization" is appended
// with "Bearer " and the part after it. Either part may be empty.
[[nodiscard]] HeaderMap process_colon_separated_api_key(const HeaderMap& headers);

// Names lower-cased, "-" made "_", surrounding blanks removed ("X-Api-Key" ->
// "x_api_key"); of two names that become one, the later value wins at the
// place of the first.
[[nodiscard]] HeaderMap to_snake_case_header_dict(const HeaderMap& headers);

class VeskHeaderManager {
 public:
  // Without a mapper nothing is ever minted.
  explicit VeskHeaderManager(std::shared_ptr<TokenMapper> token_mapper = nullptr)
      : token_mapper_(std::move(token_mapper)) {}

  // The completed header map. With `enable_cache`, a map kept earlier for the
  // same token, context or request is returned as it is (a copy), and a newly
  // completed map is kept in every store given. Minting failures are logged
  // and leave the headers without platform credentials; they never fail here.
  [[nodiscard]] HeaderMap ensure_headers(const std::optional<HeaderMap>& base_headers,
                                         mcp_protocol::AccessToken* access_token = nullptr,
                                         mcp_protocol::Context* ctx = nullptr, web::Request* request = nullptr,
                                         bool enable_cache = true) const;

  [[nodiscard]] const std::shared_ptr<TokenMapper>& token_mapper() const noexcept { return token_mapper_; }

 private:
  [[nodiscard]] std::optional<HeaderMap> mint_headers(const mcp_protocol::AccessToken* access_token) const;
  [[nodiscard]] static std::optional<HeaderMap> get_cached_headers(const mcp_protocol::AccessToken* access_token,
                                                                   const mcp_protocol::Context* ctx,
                                                                   const web::Request* request);
  static void cache_headers(const HeaderMap& headers, mcp_protocol::AccessToken* access_token, mcp_protocol::Context* ctx,
                            web::Request* request);

  std::shared_ptr<TokenMapper> token_mapper_;
};

}  // namespace vesk::mcp_sign_in
