#pragma once
// The domain of an e-mail address, for comparing who a file is shared with
// against its owner's domain.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::common {

// The text after the "@" of an address with exactly one "@", unchanged (it may
// be empty); nothing for no "@" or several.
[[nodiscard]] std::optional<std::string> extract_domain_from_an_email_address(std::string_view email_address);

}  // namespace vesk::common
