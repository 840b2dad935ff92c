#include "filter/filter_type.hpp"

namespace vesk::filter {

std::string_view filter_type_value(FilterType type) noexcept {
  switch (type) {
    case FilterType::kDateRange: return "date_range";
    case FilterType::kString: return "string";
    case FilterType::kStringList: return "string_list";
    case FilterType::kNumber: return "number";
    case FilterType::kNumberList: return "number_list";
    case FilterType::kNumberRange: return "number_range";
  }
  return {};
}

}  // namespace vesk::filter
