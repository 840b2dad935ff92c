#pragma once
// A filter made ready for one request's answer: its path split, its texts lower-cased
// and its date bounds read once, so judging an item is key lookups and comparisons
// without allocating. The rules are those of the filter kinds (filters.hpp).

#include "filter/date_reading.hpp"
#include "filter/field_path.hpp"
#include "filter/filters.hpp"
#include "filter/lower_case.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::filter {

class CompiledFilter {
 public:
  // Throws host::BadRequestException for a date bound that is not a date. The compiled
  // filter refers to the texts of `filter`, which must outlive it.
  explicit CompiledFilter(const CustomFieldFilter& filter);
  explicit CompiledFilter(const DateRangeFilter& filter);
  explicit CompiledFilter(const StringFilter& filter);
  explicit CompiledFilter(const StringListFilter& filter);
  explicit CompiledFilter(const NumberFilter& filter);
  explicit CompiledFilter(const NumberListFilter& filter);
  explicit CompiledFilter(const NumberRangeFilter& filter);

  // Whether `item` passes; throws host::BadRequestException for a value of the wrong kind.
  // Not const: the path remembers where it found its keys, to look there first next time.
  // Inline, as item loops call it for every item.
  [[nodiscard]] bool apply(const json::Object& item) {
    const json::Value* value = path_.find(item);
    if (value == nullptr || value->is_null()) return missing_passes_;
    switch (type_) {
      case FilterType::kDateRange: return apply_date(*value);
      case FilterType::kString:
      case FilterType::kStringList: return apply_text(*value);
      case FilterType::kNumber:
      case FilterType::kNumberList:
      case FilterType::kNumberRange: return apply_number(*value);
    }
    return false;
  }

  // The path `apply` reads, for item loops to bring into the cache ahead of time.
  [[nodiscard]] const FieldPath& path() const noexcept { return path_; }

 private:
  explicit CompiledFilter(FilterType type, const BaseCustomFieldFilter& base);
  // Throws the error of a value of the wrong kind.
  [[noreturn]] static void invalid_value(const json::Value& value, std::string_view expected);

  [[nodiscard]] bool apply_date(const json::Value& value) const {
    const json::String* text = value.if_string();
    if (text == nullptr) invalid_value(value, "date");
    // A date we cannot read cannot be placed in the range.
    DateKey date = 0;
    if (!read_date_key(*text, date)) return false;
    return date >= from_date_ && date <= to_date_;
  }

  [[nodiscard]] bool apply_text(const json::Value& value) const {
    const json::String* text = value.if_string();
    if (text == nullptr) invalid_value(value, "string");
    if (any_text_) return true;
    const std::string_view field(*text);
    if (sorted_values_) return sorted_texts_hold(field);
    if (ignore_case_) return lowered_matches_any(field, texts_);
    for (const std::string& wanted : texts_) {
      if (field == wanted) return true;
    }
    return false;
  }

  // Whole numbers, what most answers hold, are compared with integer bounds made once;
  // everything else by value (exactly, as doubles cannot hold every integer).
  [[nodiscard]] bool apply_number(const json::Value& value) const {
    if (type_ == FilterType::kNumberRange && value.is_int64()) {
      const std::int64_t number = value.get_int64();
      return number >= int_from_ && number <= int_to_;
    }
    return apply_any_number(value);
  }
  [[nodiscard]] bool apply_any_number(const json::Value& value) const;

  // Lists longer than this are sorted once and searched by halves: a caller may send
  // millions of values, and each answer item would otherwise be compared with every one.
  static constexpr std::size_t kScannedValues = 16;
  [[nodiscard]] bool sorted_texts_hold(std::string_view field) const;

  FilterType type_;
  FieldPath path_;
  // What a missing (absent or null) value gives.
  bool missing_passes_ = false;

  // string and string_list: the wanted texts, lower-cased when case is ignored. A
  // string_list without values passes every text.
  std::vector<std::string> texts_;
  bool ignore_case_ = false;
  bool any_text_ = false;

  // Whether texts_ or numbers_ is sorted (NaN removed), as a long list is.
  bool sorted_values_ = false;

  // number and number_list: the wanted numbers; number_range: the bounds.
  std::vector<double> numbers_;
  std::optional<double> from_value_;
  std::optional<double> to_value_;
  // number_range: the integers from_value..to_value cover; an empty range where none.
  std::int64_t int_from_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t int_to_ = std::numeric_limits<std::int64_t>::max();

  // date_range: the bounds as keys, an open side as the lowest or highest key.
  DateKey from_date_ = 0;
  DateKey to_date_ = std::numeric_limits<DateKey>::max();
};

}  // namespace vesk::filter
