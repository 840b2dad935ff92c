// fuzz-links: vesk_filter
// Arbitrary bytes as a caller's filters: whatever parses is validated as filter records
// (an array of them, or one) and applied to a fixed answer. Invalid filters must be
// refused with a ValidationError and values of the wrong kind with a 400, never a crash
// or a hang; the answer handed in must come back with no item added. The bytes are also
// read as a date and lower-cased, where the fast ASCII path must agree with the full
// Unicode mapping.

#include "filter/date_reading.hpp"
#include "filter/filter_items.hpp"
#include "filter/filters.hpp"
#include "filter/lower_case.hpp"
#include "fuzz/harness/fuzz_input.hpp"
#include "host/errors.hpp"
#include "json/json.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vesk;

const json::Value& answer() {
  static const json::Value items = json::parse(R"([
    {"id": 1, "status": "open", "n": 1.5, "flag": true, "created": "2024-01-15T10:00:00Z",
     "creator": {"name": "Straße", "age": 12}, "tags": ["a", "b"],
     "payload": {"headers": [{"name": "Received", "value": "x"}, {"name": "To", "value": "y"}, "z"],
                 "parts": [{"headers": [{"name": "A"}]}, 7, {"body": null}]}},
    {"id": 2, "status": null, "creator": "johndoe", "created": "2024-1-5", "payload": {"headers": []}},
    {"id": 9223372036854775807, "status": "Closed", "n": -0.0, "created": 5, "": {"": [{"": ""}]}},
    "not an object",
    [1, 2]
  ])");
  return items;
}

std::size_t count_items(const json::Value& value) { return value.is_array() ? value.get_array().size() : 1; }

}  // namespace

void fuzz_input(std::string_view text) {
  // The key reader's fast shapes must read every text as the general reader does.
  const auto date = filter::read_date_text(text);
  filter::DateKey key = 0;
  FUZZ_CHECK(filter::read_date_key(text, key) == date.has_value());
  FUZZ_CHECK(!date || key == filter::date_key(*date));
  const std::string full = filter::unicode_lower_case(text);
  FUZZ_CHECK(filter::lower_case(text) == full);
  const std::string lowered[] = {full};
  FUZZ_CHECK(filter::lowered_matches_any(text, lowered));

  json::Value input;
  try {
    input = json::parse(text);
  } catch (const json::ParseError&) {
    return;
  }

  std::vector<filter::CustomFieldFilter> filters;
  try {
    if (input.is_array()) {
      for (const auto& element : input.get_array()) filters.push_back(record::from_json<filter::CustomFieldFilter>(element));
    } else {
      filters.push_back(record::from_json<filter::CustomFieldFilter>(input));
    }
  } catch (const record::ValidationError&) {
    return;
  }

  for (const json::Value& items : {answer(), answer().get_array().front()}) {
    try {
      const json::Value kept = filter::filter_items_by_custom_fields(items, filters);
      FUZZ_CHECK(count_items(kept) <= count_items(items));
    } catch (const host::BadRequestException&) {
    }
  }
}
