#pragma once
// Fixed values of the Cursor usage-analytics plugin.

#include <chrono>
#include <string_view>

namespace vesk::cursor_analytics {

inline constexpr std::string_view kPluginName = "cursor_analytics";
inline constexpr std::string_view kPluginVersion = "0.1.0";
inline constexpr std::string_view kPluginDescription = "Cursor Analytics API plugin for usage and spending data";
inline constexpr std::string_view kPluginIcon = "//cursor.svg";

// The Cursor admin API: scheme and host, no trailing "/". Tests and private
// deployments move it with VESK_UPSTREAM_REMAP.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.cursor.com";

// The limit of each request to the Cursor admin API.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};

}  // namespace vesk::cursor_analytics
