#pragma once
// Fixed values of the Cursor admin API as the Cursor plugin calls it.

#include <chrono>
#include <string_view>

namespace vesk::cursor_analytics {

// The Cursor admin API: scheme and host, no trailing "/". Tests and private
// deployments move it with VESK_UPSTREAM_REMAP.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.cursor.com";

// The limit of each request to the Cursor admin API.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};

}  // namespace vesk::cursor_analytics
