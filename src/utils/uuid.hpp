#pragma once
// UUID text as callers and stores may write it.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::utils {

// The canonical lower-case, hyphenated text of a UUID given with or without
// hyphens, braces or a "urn:" / "uuid:" prefix; none for anything else.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace vesk::utils
