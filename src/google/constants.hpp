#pragma once
// Names and fixed values of the Google plugin.

#include <string_view>

namespace vesk::google {

// The plugin's name: route prefix, connector name in the integration store and
// MCP tool prefix.
inline constexpr std::string_view INTEGRATION_NAME = "google";

}  // namespace vesk::google
