#pragma once
// The heap memory a JSON value holds, as the allocator hands it out: every
// table, key and long string is one block, rounded up to the allocator's
// next size. Answers are bounded by this rather than by the length
// of their text, which can be a small fraction of it.

#include "json/json.hpp"

#include <cstddef>

namespace vesk::sql::services {

[[nodiscard]] std::size_t held_bytes(const json::Value& value);
[[nodiscard]] std::size_t held_bytes(const json::Object& object);
// The block of an array's own table of `capacity` values.
[[nodiscard]] std::size_t array_bytes(std::size_t capacity);
// The length of a row's compact text (json::dump), reckoned from its values
// without writing them: what each row of a large result adds to its answer.
[[nodiscard]] std::size_t text_bytes(const json::Object& row);

}  // namespace vesk::sql::services
