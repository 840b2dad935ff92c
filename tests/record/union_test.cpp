#include "ordered_json.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"
#include "sample_records.hpp"

#include <gtest/gtest.h>

namespace vesk::record {
namespace {

using samples::FieldFilter;
using samples::NumberFilter;
using samples::StringFilter;
using samples::StringListFilter;
using testing::J;
using testing::ordered;

std::string union_errors_of(const RecordType& type, const char* body) {
  try {
    (void)validate(type, J(body));
  } catch (const ValidationError& e) {
    return ordered(e.errors_json());
  }
  return "valid";
}

TEST(DiscriminatedUnionTest, TagAloneSelectsTheKind) {
  struct Case {
    const char* body;
    std::size_t kind;         // index in the variant
    const char* written_as;   // the root record's JSON form
  };
  const Case kCases[] = {
      {R"({"type": "string", "field_name": "creator", "value": "johndoe"})", 0,
       R"({"field_name":"creator","root":null,"type":"string","value":"johndoe","ignore_case":true})"},
      {R"({"type": "string_list", "root": "payload.headers", "field_name": "name", "values": ["Received"]})", 1,
       R"({"field_name":"name","root":"payload.headers","type":"string_list","values":["Received"],"ignore_case":true})"},
      {R"({"type": "string_list", "field_name": "status"})", 1,
       R"({"field_name":"status","root":null,"type":"string_list","values":[],"ignore_case":true})"},
      {R"({"type": "string", "field_name": "a", "value": "x", "ignore_case": null})", 0,
       R"({"field_name":"a","root":null,"type":"string","value":"x","ignore_case":null})"},
      // An integer becomes a float; keys the kind does not declare are ignored.
      {R"({"type": "number", "field_name": "age", "value": 5, "values": [1]})", 2,
       R"({"field_name":"age","root":null,"type":"number","value":5.0})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto filter = from_json<FieldFilter>(J(c.body));
    EXPECT_EQ(filter.root.index(), c.kind);
    EXPECT_EQ(ordered(to_json(filter)), ordered(c.written_as));
  }
  const auto explicit_null = from_json<FieldFilter>(J(R"({"type": "string", "field_name": "a", "value": "x", "ignore_case": null})"));
  EXPECT_FALSE(std::get<StringFilter>(explicit_null.root).ignore_case.has_value());
}

TEST(DiscriminatedUnionTest, RefusesMissingOrUnknownTagsAndReportsUnderTheTag) {
  struct Case {
    const char* body;
    const char* errors;
  };
  const Case kCases[] = {
      {R"({"field_name": "a", "value": "x"})",
       R"([{"type":"union_tag_not_found","loc":[],"msg":"Unable to extract tag using discriminator 'type'"}])"},
      {R"({"type": "String", "field_name": "a", "value": "x"})",
       R"([{"type":"union_tag_invalid","loc":[],"msg":"Input tag 'String' found using 'type' does not match any of the expected tags: 'string', 'string_list', 'number'"}])"},
      {R"({"type": "string", "field_name": "a", "value": 5})",
       R"([{"type":"string_type","loc":["string","value"],"msg":"Input should be a valid string"}])"},
      {R"({"type": "number"})",
       R"([{"type":"missing","loc":["number","field_name"],"msg":"Field required"},
           {"type":"missing","loc":["number","value"],"msg":"Field required"}])"},
      {R"("string")",
       R"([{"type":"model_attributes_type","loc":[],"msg":"Input should be a valid dictionary or object to extract fields from"}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(union_errors_of(FieldFilter::record_type(), c.body), ordered(c.errors));
  }
}

TEST(DiscriminatedUnionTest, MembersNeedATextLiteralTagThatSelectsOneMember) {
  const auto untagged = RecordBuilder("Plain").field("type", Type::str()).build();
  EXPECT_THROW((void)Type::discriminated_union({Type::record(untagged)}, "type"), RecordDefinitionError);
  const auto twin = type_of<StringFilter>();
  EXPECT_THROW((void)Type::discriminated_union({twin, twin}, "type"), RecordDefinitionError);
  EXPECT_THROW((void)FieldSpec("f", Type::str(), {.discriminator = "type"}), RecordDefinitionError);
}

TEST(PlainUnionTest, ExactKindWinsBeforeConversionAndErrorsNameEachMember) {
  struct Case {
    Type type;
    const char* input;
    const char* output;
  };
  const Case kCases[] = {
      {Type::union_of({Type::integer(), Type::str()}), R"("5")", R"("5")"},
      {Type::union_of({Type::str(), Type::integer()}), "5", "5"},
      {Type::union_of({Type::integer(), Type::number()}), "5.0", "5.0"},
      {Type::union_of({Type::number(), Type::integer()}), "5", "5"},
      {Type::union_of({Type::integer(), Type::boolean()}), R"("yes")", "true"},
      {Type::union_of({Type::integer(), Type::boolean()}), R"("12")", "12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type.display_name() + " <- " + c.input);
    EXPECT_EQ(ordered(validate_value(c.type, J(c.input))), c.output);
  }

  try {
    (void)validate_value(Type::union_of({Type::integer(), Type::list(Type::str())}), J("{}"));
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(ordered(e.errors_json()),
              ordered(R"([{"type":"int_type","loc":["int"],"msg":"Input should be a valid integer"},
                          {"type":"list_type","loc":["list[str]"],"msg":"Input should be a valid list"}])"));
  }
  // An optional value reports its one type's error directly.
  try {
    (void)validate_value(Type::optional(Type::integer()), J("[]"));
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(ordered(e.errors_json()), ordered(R"([{"type":"int_type","loc":[],"msg":"Input should be a valid integer"}])"));
  }
}

TEST(PlainUnionTest, VariantOfUntaggedRecordsDecodesTheAlternativeThatFits) {
  struct Dog {
    std::string bark;
    static const RecordType& record_type() {
      static const auto type = Record<Dog>("Dog").field(&Dog::bark, "bark").build();
      return *type;
    }
  };
  struct Cat {
    std::int64_t lives = 0;
    static const RecordType& record_type() {
      static const auto type = Record<Cat>("Cat").field(&Cat::lives, "lives").build();
      return *type;
    }
  };
  struct Pet {
    std::variant<Dog, Cat> animal;
    static const RecordType& record_type() {
      static const auto type = Record<Pet>("Pet").field(&Pet::animal, "animal").build();
      return *type;
    }
  };
  EXPECT_EQ(from_json<Pet>(J(R"({"animal": {"lives": "9"}})")).animal.index(), 1u);
  EXPECT_EQ(std::get<Cat>(from_json<Pet>(J(R"({"animal": {"lives": 9}})")).animal).lives, 9);
  EXPECT_EQ(from_json<Pet>(J(R"({"animal": {"bark": "woof"}})")).animal.index(), 0u);
}

TEST(RootRecordTest, IsItsWrappedValueInJsonAndKeepsItsFieldsSet) {
  const auto record = validate(FieldFilter::record_type(), J(R"({"type": "number", "field_name": "n", "value": 1})"));
  EXPECT_EQ(ordered(record.to_json()), ordered(R"({"field_name":"n","root":null,"type":"number","value":1.0})"));
  EXPECT_EQ(ordered(record.values()), ordered(R"({"root":{"field_name":"n","root":null,"type":"number","value":1.0}})"));
  const auto filter = decode<FieldFilter>(record);
  EXPECT_EQ(std::get<NumberFilter>(filter.root).value, 1.0);
  EXPECT_THROW(RecordBuilder("Bad").root(Type::str()).field("extra", Type::str()).build(), RecordDefinitionError);
}

}  // namespace
}  // namespace vesk::record
