#include "filter/filters.hpp"
#include "filter_test_support.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::filter {
namespace {

using testing::make_filter;

TEST(FilterRecords, StringFilterTakesDefaultsAndExposesItsFields) {
  const CustomFieldFilter filter = make_filter(R"({"type": "string", "field_name": "creator", "value": "johndoe"})");
  ASSERT_EQ(filter.type(), FilterType::kString);
  const auto& kind = std::get<StringFilter>(filter.root());
  EXPECT_EQ(kind.value, "johndoe");
  EXPECT_EQ(kind.ignore_case, std::optional<bool>(true));
  EXPECT_EQ(filter.field_name(), "creator");
  EXPECT_FALSE(filter.root_path().has_value());
}

TEST(FilterRecords, KindsAreChosenByTypeAndKeepWhatWasGiven) {
  const CustomFieldFilter with_root = make_filter(
      R"({"type": "string_list", "root": "payload.headers", "field_name": "name", "values": ["Received"]})");
  EXPECT_EQ(with_root.root_path(), std::optional<std::string>("payload.headers"));
  EXPECT_EQ(std::get<StringListFilter>(with_root.root()).values, std::vector<std::string>{"Received"});

  const auto list = std::get<StringListFilter>(make_filter(R"({"type": "string_list", "field_name": "status"})").root());
  EXPECT_TRUE(list.values.empty());
  EXPECT_EQ(list.ignore_case, std::optional<bool>(true));

  const auto range =
      std::get<NumberRangeFilter>(make_filter(R"({"type": "number_range", "field_name": "creator.age"})").root());
  EXPECT_FALSE(range.from_value.has_value());
  EXPECT_FALSE(range.to_value.has_value());

  const auto dates = std::get<DateRangeFilter>(
      make_filter(R"({"type": "date_range", "field_name": "d", "from_date": "not a date"})").root());
  EXPECT_EQ(dates.from_date, std::optional<std::string>("not a date"));

  const auto null_case = std::get<StringFilter>(
      make_filter(R"({"type": "string", "field_name": "a", "value": "x", "ignore_case": null})").root());
  EXPECT_FALSE(null_case.ignore_case.has_value());

  const auto number = std::get<NumberFilter>(
      make_filter(R"({"type": "number", "field_name": "a", "value": 5, "values": [1, 2]})").root());
  EXPECT_EQ(number.value, 5.0);
}

TEST(FilterRecords, InvalidFiltersAreRefused) {
  struct Case {
    const char* name;
    const char* json;
  };
  constexpr Case kCases[] = {
      {"not an object", R"(["string"])"},
      {"no type, though the rest fits one kind", R"({"field_name": "creator", "value": "johndoe"})"},
      {"type in another case", R"({"type": "String", "field_name": "creator", "value": "x"})"},
      {"unknown type", R"({"type": "regex", "field_name": "creator", "value": "x"})"},
      {"string value that is a number", R"({"type": "string", "field_name": "a", "value": 5})"},
      {"string without value", R"({"type": "string", "field_name": "a"})"},
      {"number without value", R"({"type": "number", "field_name": "a"})"},
      {"no field_name", R"({"type": "number_range"})"},
      {"field_name not text", R"({"type": "string_list", "field_name": 3})"},
      {"list element of the wrong kind", R"({"type": "number_list", "field_name": "a", "values": [1, "x"]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW((void)make_filter(c.json), record::ValidationError);
  }
}

TEST(FilterRecords, EveryRecordGetsItsOwnEmptyValues) {
  auto first = std::get<StringListFilter>(make_filter(R"({"type": "string_list", "field_name": "a"})").root());
  const auto second = std::get<StringListFilter>(make_filter(R"({"type": "string_list", "field_name": "a"})").root());
  first.values.push_back("x");
  EXPECT_TRUE(second.values.empty());
}

TEST(FilterRecords, WrittenOutAsTheWrappedFilterInFieldOrder) {
  StringFilter kind;
  kind.field_name = "creator";
  kind.value = "johndoe";
  const CustomFieldFilter filter(kind);
  EXPECT_EQ(json::dump(record::to_json(filter)),
            R"({"field_name":"creator","root":null,"type":"string","value":"johndoe","ignore_case":true})");
}

TEST(FilterRecords, SchemaIsAOneOfOverTheSixKinds) {
  const json::Value schema = record::json_schema<CustomFieldFilter>();
  const auto& one_of = schema.at("oneOf").as_array();
  const char* const kinds[] = {"DateRangeFilter", "StringFilter", "StringListFilter",
                               "NumberFilter",    "NumberListFilter", "NumberRangeFilter"};
  ASSERT_EQ(one_of.size(), std::size(kinds));
  for (std::size_t i = 0; i < one_of.size(); ++i) {
    EXPECT_EQ(one_of[i].at("$ref"), json::Value(std::string("#/$defs/") + kinds[i]));
  }
  EXPECT_EQ(schema.at("discriminator").at("propertyName"), "type");
  EXPECT_EQ(schema.at("discriminator").at("mapping").at("number_range"), "#/$defs/NumberRangeFilter");

  const std::string description(schema.at("description").as_string());
  EXPECT_EQ(description.substr(0, description.find("```json")),
            "Root model for all filter types that uses discriminated union.\n\n"
            "This class uses the 'type' field to determine which filter to instantiate.\n"
            "Example usage in a request:\n\n");
  EXPECT_NE(description.find("\"values\": [\"open\", \"in progress\"]"), std::string::npos);

  const auto& string_filter = schema.at("$defs").at("StringFilter").as_object();
  EXPECT_EQ(string_filter.at("description"), "Filter items by string value.");
  std::vector<std::string> properties;
  for (const auto& p : string_filter.at("properties").as_object()) properties.emplace_back(p.key());
  EXPECT_EQ(properties, (std::vector<std::string>{"field_name", "root", "type", "value", "ignore_case"}));
  const auto& type_property = string_filter.at("properties").at("type").as_object();
  EXPECT_EQ(type_property.at("const"), "string");
  EXPECT_EQ(type_property.at("default"), "string");
  EXPECT_EQ(string_filter.at("properties").at("field_name").at("description"),
            "Name of the field (case-sensitive). Supports dot notation for nested fields (e.g., 'creator.age')");
  EXPECT_EQ(schema.at("$defs").at("NumberRangeFilter").at("description"),
            "Filter items by a number range. If none of the value is provided, will always return True.\n\nArgs:\n"
            "    from_value: Start value of the range. If not provided, will ignore the lower bound.\n"
            "    to_value: End value of the range. If not provided, will ignore the upper bound.");
}

}  // namespace
}  // namespace vesk::filter
