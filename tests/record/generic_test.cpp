#include "ordered_json.hpp"
#include "record/errors.hpp"
#include "record/schema.hpp"
#include "record/typed_record.hpp"
#include "sample_records.hpp"

#include <gtest/gtest.h>

namespace vesk::record {
namespace {

using samples::Envelope;
using samples::envelope_generic;
using samples::Owner;
using samples::Page;
using testing::J;
using testing::ordered;

using OwnerPage = Envelope<std::vector<Owner>, Page>;

TEST(GenericRecordTest, TypedAndRunTimeInstancesAgree) {
  const RecordType& typed = OwnerPage::record_type();
  const RecordTypePtr built = envelope_generic().instantiate({type_of<std::vector<Owner>>(), type_of<Page>()});
  EXPECT_EQ(typed.name(), "Envelope[list[Owner], Page]");
  EXPECT_EQ(built->name(), typed.name());
  EXPECT_EQ(ordered(json_schema(*built)), ordered(json_schema(typed)));

  const auto answer = from_json<OwnerPage>(J(R"({"meta": {"page": 2, "limit": 50, "total": 120}, "data": [{"login": "a"}]})"));
  EXPECT_EQ(ordered(to_json(answer)),
            ordered(R"({"data":[{"login":"a","id":null}],"meta":{"page":2,"limit":50,"total":120}})"));
  EXPECT_EQ(ordered(to_json(from_json<OwnerPage>(J(R"({"data": []})")))), ordered(R"({"data":[],"meta":null})"));
}

TEST(GenericRecordTest, InstancesTypeTheirFieldsAndThePlainOneTakesAnything) {
  const RecordTypePtr typed = envelope_generic().instantiate({Type::list(Type::integer()), Type::any()});
  try {
    (void)validate(*typed, J(R"({"data": ["x"]})"));
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(ordered(e.errors_json()),
              ordered(R"([{"type":"int_parsing","loc":["data",0],"msg":"Input should be a valid integer, unable to parse string as an integer"}])"));
  }

  const RecordType& plain = *envelope_generic().plain();
  EXPECT_EQ(plain.name(), "Envelope");
  EXPECT_EQ(ordered(validate(plain, J(R"({"data": null})")).to_json()), ordered(R"({"data":null,"meta":null})"));
  EXPECT_THROW((void)validate(plain, J(R"({"meta": 1})")), ValidationError);  // data must be given
}

TEST(GenericRecordTest, RefusesArgumentsWithoutJsonFormAndWrongArity) {
  EXPECT_THROW((void)envelope_generic().instantiate({Type::opaque("StreamingResponse"), Type::any()}),
               RecordDefinitionError);
  EXPECT_THROW((void)envelope_generic().instantiate({Type::list(Type::opaque("Response")), Type::any()}),
               RecordDefinitionError);
  EXPECT_THROW((void)envelope_generic().instantiate({Type::any()}), RecordDefinitionError);
}

TEST(DataClassTest, ValidatesLikeARecordButIsDescribedAsADataClass) {
  EXPECT_EQ(type_of<Page>().kind(), Kind::kDataClass);
  try {
    (void)from_json<Page>(J(R"({"page": 1, "limit": "x"})"));
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(ordered(e.errors_json()),
              ordered(R"([{"type":"int_parsing","loc":["limit"],"msg":"Input should be a valid integer, unable to parse string as an integer"},
                          {"type":"missing","loc":["total"],"msg":"Field required"}])"));
  }
  EXPECT_THROW((void)validate_value(type_of<Page>(), J("[]")), ValidationError);
  const Page page = from_json<Page>(J(R"({"page": 0, "limit": 0, "total": -1})"));
  EXPECT_EQ(ordered(to_json(page)), ordered(R"({"page":0,"limit":0,"total":-1})"));
}

}  // namespace
}  // namespace vesk::record
