#pragma once
// Counts per file type category: a JSON object from category to a count of at
// least 1, categories in the order their first file was counted.

#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::google_drive::tasks {

// Adds `count` to `category`, appending the category when it is new.
void add_count(json::Object& counts, std::string_view category, std::int64_t count = 1);
// Adds every count of `more`, in its order.
void merge_counts(json::Object& counts, const json::Object& more);
// `value` when it is an object of positive whole counts (what a stored
// summary holds); nothing otherwise.
[[nodiscard]] std::optional<json::Object> as_counts(const json::Value& value);

}  // namespace vesk::google_drive::tasks
