#include "filter/compiled_filter.hpp"

#include "host/errors.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <span>

namespace vesk::filter {
namespace {

// 2^63: the first double above every int64, and -2^63 the lowest int64.
constexpr double kTwo63 = 9223372036854775808.0;

// JSON numbers compare by value, exactly: an integer beyond 2^53 is not equal to the
// nearest double.
std::partial_ordering compare_int(std::int64_t i, double d) noexcept {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwo63) return std::partial_ordering::less;
  if (d < -kTwo63) return std::partial_ordering::greater;
  const double whole = std::trunc(d);
  const auto whole_int = static_cast<std::int64_t>(whole);
  if (i != whole_int) return i < whole_int ? std::partial_ordering::less : std::partial_ordering::greater;
  const double fraction = d - whole;
  if (fraction > 0) return std::partial_ordering::less;
  if (fraction < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

std::partial_ordering compare_number(const json::Value& value, double d) noexcept {
  switch (value.kind()) {
    case boost::json::kind::double_: return value.get_double() <=> d;
    case boost::json::kind::bool_: return compare_int(value.get_bool() ? 1 : 0, d);
    case boost::json::kind::int64: return compare_int(value.get_int64(), d);
    case boost::json::kind::uint64: {
      const std::uint64_t u = value.get_uint64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return compare_int(static_cast<std::int64_t>(u), d);
      }
      constexpr double kTwo64 = 18446744073709551616.0;
      if (std::isnan(d)) return std::partial_ordering::unordered;
      if (d >= kTwo64) return std::partial_ordering::less;
      if (d < kTwo63) return std::partial_ordering::greater;
      // Doubles this large are whole numbers.
      return u <=> static_cast<std::uint64_t>(d);
    }
    default: return std::partial_ordering::unordered;
  }
}

bool is_number(const json::Value& value) noexcept {
  return value.is_int64() || value.is_uint64() || value.is_double() || value.is_bool();
}

// A bound is set by a non-empty text, which must then be a date: a range the caller
// wrote but we could not read would silently let every item through.
std::optional<DateTime> date_bound(const std::optional<std::string>& bound, std::string_view bound_name,
                                   const std::string& field_name) {
  if (!bound.has_value() || bound->empty()) return std::nullopt;
  if (std::optional<DateTime> read = read_date_text(*bound)) return read;
  std::string message(bound_name);
  message += " \"";
  message += *bound;
  message += "\" of the date_range filter on \"";
  message += field_name;
  message += "\" is not a date";
  throw host::BadRequestException(std::move(message));
}

}  // namespace

CompiledFilter::CompiledFilter(FilterType type, const BaseCustomFieldFilter& base)
    : type_(type), path_(base.field_name) {}

CompiledFilter::CompiledFilter(const CustomFieldFilter& filter)
    : CompiledFilter(std::visit([](const auto& kind) { return CompiledFilter(kind); }, filter.root())) {}

CompiledFilter::CompiledFilter(const DateRangeFilter& filter) : CompiledFilter(FilterType::kDateRange, filter) {
  if (const std::optional<DateTime> from = date_bound(filter.from_date, "from_date", filter.field_name)) {
    from_date_ = date_key(*from);
  }
  if (const std::optional<DateTime> to = date_bound(filter.to_date, "to_date", filter.field_name)) {
    to_date_ = date_key(*to);
  }
  missing_passes_ = !filter.from_date.has_value() && !filter.to_date.has_value();
}

CompiledFilter::CompiledFilter(const StringFilter& filter) : CompiledFilter(FilterType::kString, filter) {
  ignore_case_ = filter.ignore_case.value_or(false);
  texts_.push_back(ignore_case_ ? lower_case(filter.value) : filter.value);
  missing_passes_ = false;
}

CompiledFilter::CompiledFilter(const StringListFilter& filter) : CompiledFilter(FilterType::kStringList, filter) {
  ignore_case_ = filter.ignore_case.value_or(false);
  any_text_ = filter.values.empty();
  missing_passes_ = filter.values.empty();
  texts_.reserve(filter.values.size());
  for (const std::string& value : filter.values) {
    if (value.empty()) missing_passes_ = true;
    texts_.push_back(ignore_case_ ? lower_case(value) : value);
  }
  if (texts_.size() > kScannedValues) {
    std::sort(texts_.begin(), texts_.end());
    sorted_values_ = true;
  }
}

CompiledFilter::CompiledFilter(const NumberFilter& filter) : CompiledFilter(FilterType::kNumber, filter) {
  numbers_.push_back(filter.value);
  missing_passes_ = false;
}

CompiledFilter::CompiledFilter(const NumberListFilter& filter) : CompiledFilter(FilterType::kNumberList, filter) {
  numbers_ = filter.values;
  missing_passes_ = filter.values.empty();
  if (numbers_.size() > kScannedValues) {
    // NaN equals nothing, so it can go; the rest sort as the exact comparison orders.
    std::erase_if(numbers_, [](double d) { return std::isnan(d); });
    std::sort(numbers_.begin(), numbers_.end());
    sorted_values_ = true;
  }
}

CompiledFilter::CompiledFilter(const NumberRangeFilter& filter) : CompiledFilter(FilterType::kNumberRange, filter) {
  from_value_ = filter.from_value;
  to_value_ = filter.to_value;
  // An integer is at least `from` when it is at least ceil(from), and at most `to` when
  // it is at most floor(to). A bound no integer can meet leaves the range empty; a NaN
  // bound, which no comparison fails, limits nothing.
  bool empty = false;
  if (from_value_) {
    const double from = std::ceil(*from_value_);
    if (from >= kTwo63) {
      empty = true;
    } else if (from > -kTwo63) {  // also false for NaN
      int_from_ = static_cast<std::int64_t>(from);
    }
  }
  if (to_value_) {
    const double to = std::floor(*to_value_);
    if (to < -kTwo63) {
      empty = true;
    } else if (to < kTwo63) {  // also false for NaN
      int_to_ = static_cast<std::int64_t>(to);
    }
  }
  if (empty) {
    int_from_ = 1;
    int_to_ = 0;
  }
  missing_passes_ = !filter.from_value.has_value() && !filter.to_value.has_value();
}

void CompiledFilter::invalid_value(const json::Value& value, std::string_view expected) {
  std::string message = "Field value ";
  if (const json::String* text = value.if_string()) {
    message.append(text->data(), text->size());
  } else {
    message += json::dump(value);
  }
  message += " is not a ";
  message += expected;
  throw host::BadRequestException(std::move(message));
}

bool CompiledFilter::apply_any_number(const json::Value& value) const {
  if (!is_number(value)) invalid_value(value, "number");
  if (type_ == FilterType::kNumberRange) {
    if (from_value_ && compare_number(value, *from_value_) == std::partial_ordering::less) return false;
    if (to_value_ && compare_number(value, *to_value_) == std::partial_ordering::greater) return false;
    return true;
  }
  if (sorted_values_) {
    const auto at = std::partition_point(numbers_.begin(), numbers_.end(), [&value](double wanted) {
      return compare_number(value, wanted) == std::partial_ordering::greater;
    });
    return at != numbers_.end() && compare_number(value, *at) == std::partial_ordering::equivalent;
  }
  for (const double wanted : numbers_) {
    if (compare_number(value, wanted) == std::partial_ordering::equivalent) return true;
  }
  return false;
}

bool CompiledFilter::sorted_texts_hold(std::string_view field) const {
  const auto less = [](std::string_view a, std::string_view b) { return a < b; };
  if (!ignore_case_) return std::binary_search(texts_.begin(), texts_.end(), field, less);
  const std::string lowered = lower_case(field);
  return std::binary_search(texts_.begin(), texts_.end(), std::string_view(lowered), less);
}

}  // namespace vesk::filter
