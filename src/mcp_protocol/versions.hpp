#pragma once
// Protocol revisions this server speaks: those the current official SDKs send,
// newest first.

#include <array>
#include <string_view>

namespace vesk::mcp_protocol {

inline constexpr std::array<std::string_view, 5> kSupportedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};
inline constexpr std::string_view kLatestProtocolVersion = kSupportedProtocolVersions.front();

[[nodiscard]] bool is_supported_protocol_version(std::string_view version) noexcept;

// The client's revision when we speak it, else our latest; the client then
// decides whether it can go on.
[[nodiscard]] std::string_view negotiate_protocol_version(std::string_view requested) noexcept;

}  // namespace vesk::mcp_protocol
