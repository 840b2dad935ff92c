#include "http/user_agent.hpp"

#include "host/config_service.hpp"
#include "host/version.hpp"

#include <algorithm>
#include <stdexcept>

namespace vesk::http {

std::string default_user_agent() {
  return std::string(host::kProgramName) + "/" + std::string(host::kProgramVersion);
}

std::string user_agent_from_config(const host::ConfigService& config) {
  const std::string value = config.get_string(std::string(kUserAgentSetting));
  if (value.empty()) return default_user_agent();
  const bool sendable = std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (!sendable) throw std::invalid_argument(std::string(kUserAgentSetting) + " contains a control character");
  return value;
}

}  // namespace vesk::http
