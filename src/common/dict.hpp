#pragma once
// Completing one map of JSON data with another: the first map's entries win
// and the second only fills in what is missing, level by level.

#include "json/json.hpp"

namespace vesk::common {

// A new map: `dict1`'s entries in their order, then the keys only `dict2` has,
// in its order. Where both hold a map under one key the two are merged the
// same way, in `dict1`'s place; any other clash keeps `dict1`'s value (lists
// are values, never merged; a null in `dict1` stays).
[[nodiscard]] json::Object combine_dict_recursive(const json::Object& dict1, const json::Object& dict2);

}  // namespace vesk::common
