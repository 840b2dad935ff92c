#include "mcp_sign_in/email_domain.hpp"

#include "host/config_service.hpp"
#include "web/headers.hpp"

namespace vesk::mcp_sign_in {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string allowed_email_domain_setting(const host::ConfigService& config) {
  std::string setting = config.get_string(kAllowedEmailDomainSetting);
  if (setting.empty()) setting = std::string(kDefaultAllowedEmailDomain);
  return setting;
}

std::optional<std::string> normalize_email_domain(std::string_view setting) {
  const auto trimmed = trim(setting);
  if (trimmed.empty()) return std::nullopt;
  std::string domain = web::ascii_lower(trimmed);
  if (domain.front() == '@') domain.erase(0, 1);
  return domain;
}

bool email_in_domain(std::string_view email, std::string_view domain) {
  const auto address = trim(email);
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || domain.empty()) return false;
  const auto address_domain = address.substr(at + 1);
  return !address_domain.empty() && web::iequals(address_domain, domain);
}

}  // namespace vesk::mcp_sign_in
