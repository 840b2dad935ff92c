#pragma once
// Settings and fixed values of the ACI binding.

#include <string_view>

namespace vesk::revezu {

// The ACI account's API key. Required: without it no ACI plugin is made.
inline constexpr std::string_view REVEZU_API_KEY = "REVEZU_API_KEY";
// The ACI API's base address; DEFAULT_REVEZU_URL when unset or empty.
inline constexpr std::string_view REVEZU_BASE_URL = "REVEZU_BASE_URL";

// Seconds ACI may take to answer one function execution; AciClient::kExecuteTimeout when unset.
inline constexpr std::string_view REVEZU_EXECUTE_TIMEOUT_SECONDS = "REVEZU_EXECUTE_TIMEOUT_SECONDS";

inline constexpr std::string_view DEFAULT_REVEZU_URL = "https://api.aci.dev/v1";

// The platform's name as users read it in messages.
inline constexpr std::string_view kPlatformName = "ACI";

inline constexpr std::string_view kPluginName = "revezu";
inline constexpr std::string_view kPluginVersion = "1.0.0";
inline constexpr std::string_view kPluginDescription = "ACI Dev Plugin";

}  // namespace vesk::revezu
