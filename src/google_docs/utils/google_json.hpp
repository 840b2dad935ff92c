#pragma once
// Reading members of Google's JSON that the Docs code cannot do without. A
// member Google left out, or one of another kind, is Google's fault rather
// than the caller's: it answers 502 naming the member.

#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::google_docs {

[[nodiscard]] const json::Value& required_member(const json::Object& object, std::string_view key);
[[nodiscard]] const json::Object& required_object(const json::Object& object, std::string_view key);
[[nodiscard]] const json::Array& required_array(const json::Object& object, std::string_view key);
[[nodiscard]] std::string required_string(const json::Object& object, std::string_view key);
[[nodiscard]] const json::Object& as_object(const json::Value& value, std::string_view what);

// The member as an object, or an empty object when it is absent or null.
[[nodiscard]] const json::Object& object_or_empty(const json::Object& object, std::string_view key);
[[nodiscard]] const json::Array& array_or_empty(const json::Object& object, std::string_view key);
// The member as an integer, or `fallback` when it is absent or null.
[[nodiscard]] std::int64_t int_or(const json::Object& object, std::string_view key, std::int64_t fallback);

}  // namespace vesk::google_docs
