#pragma once
// The one rule that admits a Google identity by its e-mail address: the part
// after the address's last "@" must be the allowed domain, compared without
// regard to letter case. Suffix matching would admit "evil-vesk.io" for
// "vesk.io" and sub-domains nobody vetted, so it is never used.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {
class ConfigService;
}  // namespace vesk::host

namespace vesk::mcp_sign_in {

// ALLOWED_EMAIL_DOMAIN when unset or empty: the organisation's own domain.
inline constexpr std::string_view kDefaultAllowedEmailDomain = "@vesk.io";
inline constexpr const char* kAllowedEmailDomainSetting = "ALLOWED_EMAIL_DOMAIN";

// The setting as written, or the default when it is unset or empty.
[[nodiscard]] std::string allowed_email_domain_setting(const host::ConfigService& config);

// The domain a setting names: trimmed, lower-cased, one leading "@" dropped.
// Nothing (the rule is off) when the setting is blank.
[[nodiscard]] std::optional<std::string> normalize_email_domain(std::string_view setting);

// Whether `email` (trimmed, any letter case) lies in `domain` (normalized).
// An address without "@" or with nothing after it never does.
[[nodiscard]] bool email_in_domain(std::string_view email, std::string_view domain);

}  // namespace vesk::mcp_sign_in
