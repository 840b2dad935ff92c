#pragma once
// Which browser origins may call an MCP endpoint. A page on another site must
// not drive a user's local or signed-in MCP server (DNS rebinding, cross-site
// posts), so a request that carries an Origin header is served only when that
// origin is one we serve under or a loopback origin. Requests without Origin
// (every non-browser client) are not affected.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::mcp_protocol {

// "scheme://host[:port]" of an absolute http(s) URL, lower-cased and without
// the scheme's default port; nullopt for anything else.
[[nodiscard]] std::optional<std::string> normalized_origin(std::string_view url);

class OriginPolicy {
 public:
  OriginPolicy() = default;
  // `allowed_urls`: URLs (or bare origins) whose origin is allowed; entries that
  // are not absolute http(s) URLs are ignored.
  explicit OriginPolicy(const std::vector<std::string>& allowed_urls, bool allow_loopback = true);

  [[nodiscard]] bool allows(std::string_view origin) const;

 private:
  std::vector<std::string> allowed_;
  bool allow_loopback_ = true;
};

}  // namespace vesk::mcp_protocol
