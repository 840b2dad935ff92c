#pragma once
// The User-Agent every outbound call carries unless the request sets its own:
// some services refuse a request without one (GitHub's REST and GraphQL APIs
// answer 403).

#include <string>
#include <string_view>

namespace vesk::host {
class ConfigService;
}

namespace vesk::http {

inline constexpr std::string_view kUserAgentSetting = "VESK_USER_AGENT";

// "vesk-connectors/<version>"
[[nodiscard]] std::string default_user_agent();

// VESK_USER_AGENT, or the default when it is unset or empty. Throws
// std::invalid_argument naming the setting when the value could not be sent
// as a header (a control character such as a line break).
[[nodiscard]] std::string user_agent_from_config(const host::ConfigService& config);

}  // namespace vesk::http
