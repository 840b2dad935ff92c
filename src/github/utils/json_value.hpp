#pragma once
// Reading GitHub's JSON the way its converters need.

#include "json/json.hpp"

#include <string_view>

namespace vesk::github {

// Present and not null, false, zero, empty text, empty list or empty object.
[[nodiscard]] bool is_set(const json::Value* value) noexcept;
[[nodiscard]] inline bool is_set(const json::Value& value) noexcept { return is_set(&value); }

// The member `key` of `object` when `object` is an object; otherwise null.
[[nodiscard]] const json::Value* member(const json::Value* object, std::string_view key) noexcept;

// The member, or `fallback` when the key is absent (a present null stays null).
[[nodiscard]] json::Value member_or(const json::Value& object, std::string_view key, json::Value fallback = nullptr);

}  // namespace vesk::github
