#pragma once
// Fixed values of the GitHub Copilot seat-management plugin. It shares no code
// with the GitHub plugin: it needs only three billing endpoints.

#include <chrono>
#include <string_view>

namespace vesk::github_copilot_analytics {

// Sent as "X-GitHub-Api-Version".
inline constexpr std::string_view CURRENT_API_VERSION = "2022-11-28";
// The GitHub REST API: scheme and host, no trailing "/". Tests and enterprise
// hosts move it with VESK_UPSTREAM_REMAP.
inline constexpr std::string_view BASE_API_GITHUB_URL = "https://api.github.com";
// The limit of each request to GitHub.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};

}  // namespace vesk::github_copilot_analytics
