#pragma once
// Small records that use every feature of the machinery the way the framework records
// will: a discriminated filter union wrapped in a root record, a request base with
// documented optional lists, a derived request with bounds, enums, nested records and
// maps, a data class and a generic envelope.

#include "record/enum_spec.hpp"
#include "record/generic.hpp"
#include "record/record_type.hpp"
#include "record/typed_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::record::samples {

enum class FilterType { kString, kStringList, kNumber };
const EnumSpec<FilterType>& describe_enum(FilterType);

enum class Priority { kLow, kHigh };
const EnumSpec<Priority>& describe_enum(Priority);

struct BaseFilter {
  std::string field_name;
  std::optional<std::string> root;
  static const RecordType& record_type();
};

struct StringFilter : BaseFilter {
  FilterType type = FilterType::kString;
  std::string value;
  std::optional<bool> ignore_case = true;
  static const RecordType& record_type();
};

struct StringListFilter : BaseFilter {
  FilterType type = FilterType::kStringList;
  std::vector<std::string> values;
  std::optional<bool> ignore_case = true;
  static const RecordType& record_type();
};

struct NumberFilter : BaseFilter {
  FilterType type = FilterType::kNumber;
  double value = 0;
  static const RecordType& record_type();
};

// The whole JSON value is one filter, chosen by "type".
struct FieldFilter {
  std::variant<StringFilter, StringListFilter, NumberFilter> root;
  static const RecordType& record_type();
};

struct BaseRequest {
  std::optional<std::vector<std::string>> response_fields;
  std::optional<std::vector<FieldFilter>> response_filters;
  static const RecordType& record_type();
};

struct Owner {
  std::string login;
  std::optional<std::int64_t> id;
  static const RecordType& record_type();
};

struct SearchRequest : BaseRequest {
  std::string query;
  std::optional<std::int64_t> page_size = 30;
  std::vector<std::string> labels;
  Owner owner;
  std::optional<Priority> priority;
  std::vector<std::pair<std::string, double>> weights;
  double threshold = 0.5;
  bool archived = false;
  static const RecordType& record_type();
};

// A plain data class: every field required, no defaults.
struct Page {
  std::int64_t page = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
  static const RecordType& record_type();
};

// A generic envelope, as a template over its data and meta types.
template <class D, class M>
struct Envelope {
  D data{};
  std::optional<M> meta;

  static const RecordType& record_type() {
    static const auto type = Record<Envelope>(generic_title("Envelope", {type_of<D>(), type_of<M>()}))
                                 .description("Answer envelope.")
                                 .field(&Envelope::data, "data")
                                 .field(&Envelope::meta, "meta", {.default_value = nullptr})
                                 .build();
    return *type;
  }
};

// The same envelope as a generic built from descriptors at run time.
const GenericRecordType& envelope_generic();

}  // namespace vesk::record::samples
