#pragma once
// Reading members of documents that other parties wrote, where a missing
// member and one of the wrong type mean the same: not given.

#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::json {

// The member's text, or "" when it is absent or not a string.
[[nodiscard]] std::string text_member(const Object& object, std::string_view name);

}  // namespace vesk::json
