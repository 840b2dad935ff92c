#pragma once
// The one percent-encoder: every byte except the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and those listed in `safe` becomes %XX (upper-case
// hex). The web layer (request targets, Location headers), the outbound
// client (URLs, form bodies) and the URL helpers all encode through it.

#include <string>
#include <string_view>

namespace vesk::utils {

[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view safe = "");

// application/x-www-form-urlencoded: as percent_encode, a blank as '+'.
[[nodiscard]] std::string form_encode_component(std::string_view text, std::string_view safe = "");

}  // namespace vesk::utils
