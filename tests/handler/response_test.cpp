#include "handler/response/error.hpp"
#include "handler/response/pagination_meta.hpp"
#include "handler/response/response.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::handler {
namespace {

struct Item {
  std::string id;
  static const record::RecordType& record_type() {
    static const auto type = record::Record<Item>("Item").field(&Item::id, "id").build();
    return *type;
  }
};

struct SummaryMeta : PaginationMeta {
  std::string summary;
  static const record::RecordType& record_type() {
    static const auto type = record::Record<SummaryMeta>("SummaryMeta")
                                 .base<PaginationMeta>()
                                 .field(&SummaryMeta::summary, "summary")
                                 .data_class()
                                 .build();
    return *type;
  }
};

TEST(ApiResponse, PlainDataFormHasDataThenMeta) {
  struct Case {
    const char* name;
    ApiResponse response;
    const char* expected;
  };
  const Case kCases[] = {
      {"data only", ApiResponse{json::parse(R"({"a": 1})"), nullptr}, R"({"data":{"a":1},"meta":null})"},
      {"null data", ApiResponse{nullptr, nullptr}, R"({"data":null,"meta":null})"},
      {"paging meta", ApiResponse{json::parse("[1]"), record::to_json(PaginationMeta{2, 50, 120})},
       R"({"data":[1],"meta":{"page":2,"limit":50,"total":120}})"},
      {"numbers stored unchecked", ApiResponse{json::parse("[]"), record::to_json(PaginationMeta{0, 0, -1})},
       R"({"data":[],"meta":{"page":0,"limit":0,"total":-1}})"},
      {"derived meta members follow the inherited ones",
       ApiResponse{nullptr, record::to_json(SummaryMeta{{1, 2, 3}, "s"})},
       R"({"data":null,"meta":{"page":1,"limit":2,"total":3,"summary":"s"}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(c.response.dump()), c.expected);
  }
}

TEST(ApiResponse, UnparameterisedEnvelopeNeedsDataOfAnyKind) {
  EXPECT_EQ(json::dump(record::to_json(record::from_json<ApiResponse>(json::parse(R"({"meta": 1, "data": null})")))),
            R"({"data":null,"meta":1})");
  EXPECT_THROW((void)record::from_json<ApiResponse>(json::parse(R"({"meta": 1})")), record::ValidationError);
}

TEST(ApiResponse, ParameterisedEnvelopeTypesBothFields) {
  const record::Type envelope = ApiResponse::of(record::type_of<std::vector<Item>>(), record::type_of<PaginationMeta>());
  EXPECT_EQ(envelope.record().name(), "ApiResponse[list[Item], PaginationMeta]");
  EXPECT_NO_THROW((void)record::validate(envelope.record(), json::parse(R"({"data": [{"id": "1"}]})")));
  EXPECT_THROW((void)record::validate(envelope.record(), json::parse(R"({"data": [{"no_id": 1}]})")),
               record::ValidationError);
  EXPECT_THROW((void)record::validate(envelope.record(), json::parse(R"({"data": [], "meta": "x"})")),
               record::ValidationError);
  EXPECT_THROW((void)ApiResponse::of(record::Type::opaque("Request"), record::Type::any()),
               record::RecordDefinitionError);
}

TEST(ErrorResponse, AllThreeTextsAreRequired) {
  EXPECT_NO_THROW((void)record::from_json<ErrorResponse>(
      json::parse(R"({"message": "m", "source": "s", "reference_id": "r"})")));
  EXPECT_THROW((void)record::from_json<ErrorResponse>(json::parse(R"({"message": "m", "source": "s"})")),
               record::ValidationError);
  EXPECT_THROW((void)record::from_json<ErrorResponse>(
                   json::parse(R"({"message": "m", "source": "s", "reference_id": 1})")),
               record::ValidationError);
}

}  // namespace
}  // namespace vesk::handler
