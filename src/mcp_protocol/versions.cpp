#include "mcp_protocol/versions.hpp"

#include <algorithm>

namespace vesk::mcp_protocol {

bool is_supported_protocol_version(std::string_view version) noexcept {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), version) !=
         kSupportedProtocolVersions.end();
}

std::string_view negotiate_protocol_version(std::string_view requested) noexcept {
  // The answer points into our own table, never into the caller's text.
  const auto it = std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), requested);
  return it != kSupportedProtocolVersions.end() ? *it : kLatestProtocolVersion;
}

}  // namespace vesk::mcp_protocol
