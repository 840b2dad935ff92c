// What each filter kind decides for one answer item.

#include "common/filter/date_reading.hpp"
#include "common/filter/field_value.hpp"
#include "common/filter/filters.hpp"
#include "common/filter/lower_case.hpp"
#include "host/errors.hpp"

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace vesk::filter {
namespace {

[[noreturn]] void invalid_value(const json::Value& value, std::string_view expected) {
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

// JSON numbers compare by value, exactly: an integer beyond 2^53 is not equal to the
// nearest double.
std::partial_ordering compare_int(std::int64_t i, double d) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;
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
      constexpr double kTwo63 = 9223372036854775808.0;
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

// The filter's number, checked first so that a wrong kind fails before any bound is read.
const json::Value* number_field(const json::Object& item, const std::string& field_name) {
  const json::Value* value = get_field_value(item, field_name);
  if (value != nullptr && !is_number(*value)) invalid_value(*value, "number");
  return value;
}

const json::String* string_field(const json::Object& item, const std::string& field_name, bool& missing) {
  const json::Value* value = get_field_value(item, field_name);
  missing = value == nullptr;
  if (missing) return nullptr;
  const json::String* text = value->if_string();
  if (text == nullptr) invalid_value(*value, "string");
  return text;
}

bool texts_match(std::string_view field, std::string_view wanted, const std::optional<bool>& ignore_case) {
  if (ignore_case.value_or(false)) return equal_ignoring_case(field, wanted);
  return field == wanted;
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

bool DateRangeFilter::apply(const json::Object& item) const {
  const std::optional<DateTime> lower = date_bound(from_date, "from_date", field_name);
  const std::optional<DateTime> upper = date_bound(to_date, "to_date", field_name);
  const json::Value* value = get_field_value(item, field_name);
  if (value == nullptr) return !from_date.has_value() && !to_date.has_value();
  const json::String* text = value->if_string();
  if (text == nullptr) invalid_value(*value, "date");

  // A date we cannot read cannot be placed in the range.
  const std::optional<DateTime> date = read_date_text(*text);
  if (!date) return false;
  if (lower && *date < *lower) return false;
  if (upper && *date > *upper) return false;
  return true;
}

bool StringFilter::apply(const json::Object& item) const {
  bool missing = false;
  const json::String* text = string_field(item, field_name, missing);
  if (missing) return false;
  return texts_match(*text, value, ignore_case);
}

bool StringListFilter::apply(const json::Object& item) const {
  bool missing = false;
  const json::String* text = string_field(item, field_name, missing);
  if (missing) {
    if (values.empty()) return true;
    for (const std::string& wanted : values) {
      if (wanted.empty()) return true;
    }
    return false;
  }
  if (values.empty()) return true;
  for (const std::string& wanted : values) {
    if (texts_match(*text, wanted, ignore_case)) return true;
  }
  return false;
}

bool NumberFilter::apply(const json::Object& item) const {
  const json::Value* number = number_field(item, field_name);
  if (number == nullptr) return false;
  return compare_number(*number, value) == std::partial_ordering::equivalent;
}

bool NumberListFilter::apply(const json::Object& item) const {
  const json::Value* number = number_field(item, field_name);
  if (number == nullptr) return values.empty();
  for (const double wanted : values) {
    if (compare_number(*number, wanted) == std::partial_ordering::equivalent) return true;
  }
  return false;
}

bool NumberRangeFilter::apply(const json::Object& item) const {
  const json::Value* number = number_field(item, field_name);
  if (number == nullptr) return !from_value.has_value() && !to_value.has_value();
  if (from_value && compare_number(*number, *from_value) == std::partial_ordering::less) return false;
  if (to_value && compare_number(*number, *to_value) == std::partial_ordering::greater) return false;
  return true;
}

FilterType CustomFieldFilter::type() const noexcept {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::kType; }, root_);
}

const BaseCustomFieldFilter& CustomFieldFilter::base() const noexcept {
  return std::visit([](const auto& kind) -> const BaseCustomFieldFilter& { return kind; }, root_);
}

const std::string& CustomFieldFilter::field_name() const noexcept { return base().field_name; }

const std::optional<std::string>& CustomFieldFilter::root_path() const noexcept { return base().root; }

bool CustomFieldFilter::apply(const json::Object& item) const {
  return std::visit([&item](const auto& kind) { return kind.apply(item); }, root_);
}

}  // namespace vesk::filter
