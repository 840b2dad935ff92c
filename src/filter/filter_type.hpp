#pragma once
// The kinds of custom field filter, told apart in JSON by their "type" text.

#include <optional>
#include <string_view>

namespace vesk::record {
template <class E>
class EnumSpec;
}  // namespace vesk::record

namespace vesk::filter {

enum class FilterType {
  kDateRange,
  kString,
  kStringList,
  kNumber,
  kNumberList,
  kNumberRange,
};

inline constexpr FilterType kAllFilterTypes[] = {FilterType::kDateRange,  FilterType::kString,
                                                 FilterType::kStringList, FilterType::kNumber,
                                                 FilterType::kNumberList, FilterType::kNumberRange};

// "date_range", "string", "string_list", "number", "number_list", "number_range".
[[nodiscard]] std::string_view filter_type_value(FilterType type) noexcept;

// Lets records hold a FilterType member (found by argument-dependent lookup).
[[nodiscard]] const record::EnumSpec<FilterType>& describe_enum(FilterType);

}  // namespace vesk::filter
