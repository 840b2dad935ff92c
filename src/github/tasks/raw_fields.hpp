#pragma once
// Reading the few members of a raw GitHub REST item that a search keeps. A
// value of another shape than GitHub's fails, so a broken answer is reported
// as the repository's error instead of being cached.

#include "json/json.hpp"

#include <string_view>

namespace vesk::github::raw_fields {

// `inner` of the object under `key`; null when that is missing, null or {}.
// Throws std::invalid_argument for a set value that is no object.
[[nodiscard]] json::Value member_of(const json::Object& raw, std::string_view key, std::string_view inner);
// `inner` of each object of the list under `key` (null for one without it);
// [] when the key is missing. Throws std::invalid_argument for a value that
// is no list (null included) or an element that is no object.
[[nodiscard]] json::Array names_of(const json::Object& raw, std::string_view key, std::string_view inner);

}  // namespace vesk::github::raw_fields
