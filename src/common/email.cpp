#include "common/email.hpp"

namespace vesk::common {

std::optional<std::string> extract_domain_from_an_email_address(std::string_view email_address) {
  const auto at = email_address.find('@');
  if (at == std::string_view::npos || email_address.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  return std::string(email_address.substr(at + 1));
}

}  // namespace vesk::common
