#pragma once
// Reading a value out of an answer item by key or by dot path. Every step is one exact,
// case-sensitive key lookup; arrays are never indexed.

#include "json/json.hpp"

#include <string_view>

namespace vesk::filter {

// One step: the value under `key` when `value` is an object. Null (nullptr) when it is
// not an object, the key is absent, or the key holds JSON null.
[[nodiscard]] const json::Value* get_value(const json::Value* value, std::string_view key) noexcept;

// A whole dot path ("creator.age"): split at every ".", each segment one step. Null as
// for get_value whenever the path cannot be followed or ends at JSON null.
[[nodiscard]] const json::Value* get_field_value(const json::Object& item, std::string_view field_name) noexcept;

}  // namespace vesk::filter
