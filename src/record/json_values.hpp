#pragma once
// Small JSON helpers the record machinery shares: value equality that treats numbers by
// value, and number/text forms used in messages and titles.

#include "json/json.hpp"

#include <string>

namespace vesk::record {

// Equal JSON values; 5 and 5.0 are the same number here (boost's == tells them apart).
[[nodiscard]] bool same_json(const json::Value& a, const json::Value& b) noexcept;

// A number or text as Python's repr writes it in messages: 5, 1.5, 1.0, 'text'.
[[nodiscard]] std::string repr(const json::Value& value);

// The Python type name of a JSON value, for messages: str, int, float, bool, dict, list, NoneType.
[[nodiscard]] std::string python_type_name(const json::Value& value);

}  // namespace vesk::record
