#pragma once
// Filters and items written as JSON text, the way callers and answers carry them.

#include "filter/filters.hpp"
#include "json/json.hpp"
#include "record/typed_record.hpp"

#include <string_view>
#include <vector>

namespace vesk::filter::testing {

inline CustomFieldFilter make_filter(std::string_view json_text) {
  return record::from_json<CustomFieldFilter>(json::parse(json_text));
}

inline std::vector<CustomFieldFilter> make_filters(std::string_view json_array_text) {
  std::vector<CustomFieldFilter> filters;
  const json::Value parsed = json::parse(json_array_text);
  for (const auto& element : parsed.as_array()) {
    filters.push_back(record::from_json<CustomFieldFilter>(element));
  }
  return filters;
}

}  // namespace vesk::filter::testing
