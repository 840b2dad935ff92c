#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/response/pagination_meta.hpp"
#include "handler_test_support.hpp"
#include "record/errors.hpp"

#include <gtest/gtest.h>

namespace vesk::handler {
namespace {

using testing::SearchRequest;

TEST(MakeRoute, DerivesParameterAndResultTypesFromTheFunction) {
  const RouteHandlerPtr route = make_route(
      "search", "Search things.",
      [](const ExposedDefaultHeaders&, const SearchRequest&, const std::string&, std::int64_t,
         const std::optional<std::int64_t>&) { return std::pair<std::vector<SearchRequest>, PaginationMeta>{}; },
      {param("headers"), param("request"), param("owner"), param("page", 1), param("cursor", nullptr)});
  EXPECT_EQ(route->name(), "search");
  EXPECT_EQ(route->doc(), "Search things.");
  const auto& params = route->params();
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[0].type->record().name(), "ExposedDefaultHeaders");
  EXPECT_EQ(params[1].type->record().name(), "SearchRequest");
  EXPECT_EQ(params[2].type->kind(), record::Kind::kStr);
  EXPECT_EQ(params[3].type->kind(), record::Kind::kInt);
  EXPECT_TRUE(params[4].type->is_optional());
  EXPECT_FALSE(params[2].default_value.has_value());
  EXPECT_EQ(params[3].default_value, std::optional<json::Value>(1));
  EXPECT_EQ(params[4].default_value, std::optional<json::Value>(nullptr));
  ASSERT_TRUE(route->result_type().has_value());
  EXPECT_EQ(route->result_type()->display_name(), "tuple[list[SearchRequest], PaginationMeta]");
}

TEST(MakeRoute, ConvertsArgumentsByName) {
  const ExposedDefaultHeaders* seen_headers = nullptr;
  const RouteHandlerPtr route = make_route(
      "r", "",
      [&seen_headers](const ExposedDefaultHeaders& headers, const SearchRequest& request, std::int64_t page,
                      const std::vector<std::string>& tags) {
        seen_headers = &headers;
        json::Object out;
        out["key"] = headers.x_api_key;
        out["query"] = request.query;
        out["page"] = page;
        out["tags"] = static_cast<std::int64_t>(tags.size());
        return json::Value(std::move(out));
      },
      {param("headers"), param("request"), param("page", 1), param("tags", json::Array{})});

  RouteArgs args;
  args.add("headers", ArgValue::object(ExposedDefaultHeaders::from_headers({{"X-Api-Key", "k"}})));
  args.add("request", ArgValue(record::validate(SearchRequest::record_type(), json::parse(R"({"query": "q"})"))));
  args.add("page", ArgValue(json::Value("42")));
  const RouteResult result = route->invoke(args);
  EXPECT_EQ(json::dump(std::get<json::Value>(result.value())), R"({"key":"k","query":"q","page":42,"tags":0})");
  // The caller's own object is handed through, not copied.
  EXPECT_EQ(seen_headers, args.find("headers")->get<ExposedDefaultHeaders>());
}

TEST(MakeRoute, RefusesMissingAndInvalidArguments) {
  const RouteHandlerPtr route =
      make_route("r", "", [](std::int64_t page) { return json::Value(page); }, {param("page")});
  try {
    (void)route->invoke({});
    ADD_FAILURE() << "no error";
  } catch (const record::ValidationError& e) {
    EXPECT_EQ(e.status_code(), 422);
    EXPECT_EQ(json::dump(e.errors_json()), R"([{"type":"missing","loc":["page"],"msg":"Field required"}])");
  }
  EXPECT_THROW((void)route->invoke({{"page", ArgValue(json::Value("many"))}}), record::ValidationError);

  // Of several bad arguments the first declared is the one reported.
  const RouteHandlerPtr two = make_route(
      "r", "", [](const std::string& owner, std::int64_t page) { return json::Value(owner + std::to_string(page)); },
      {param("owner"), param("page")});
  try {
    (void)two->invoke({});
    ADD_FAILURE() << "no error";
  } catch (const record::ValidationError& e) {
    EXPECT_EQ(json::dump(e.errors_json()), R"([{"type":"missing","loc":["owner"],"msg":"Field required"}])");
  }
  const RouteArgs both_given{{"owner", ArgValue(json::Value("me"))}, {"page", ArgValue(json::Value("7"))}};
  EXPECT_EQ(json::dump(std::get<json::Value>(two->invoke(both_given).value())), R"("me7")");
}

TEST(MakeRoute, ResultsBecomeRouteResults) {
  const auto record_route = make_route("r", "", [] { return SearchRequest{}; });
  EXPECT_EQ(json::dump(std::get<json::Value>(record_route->invoke({}).value())),
            R"({"response_fields":null,"response_filters":null,"query":""})");
  EXPECT_EQ(record_route->result_type()->record().name(), "SearchRequest");

  const auto pair_route =
      make_route("p", "", [] { return std::pair<json::Value, PaginationMeta>{json::Value(1), {1, 2, 3}}; });
  const RouteResult pair = pair_route->invoke({});
  EXPECT_EQ(json::dump(std::get<DataMeta>(pair.value()).meta), R"({"page":1,"limit":2,"total":3})");

  const auto nothing = make_route("n", "", [] {});
  EXPECT_TRUE(std::get<json::Value>(nothing->invoke({}).value()).is_null());
  EXPECT_EQ(nothing->result_type()->kind(), record::Kind::kNull);

  const auto dynamic = make_route("d", "", [] { return RouteResult(json::Value(1)); });
  EXPECT_FALSE(dynamic->result_type().has_value());
}

// A JSON answer the route hands over is moved into the result; one it only lends
// (a reference to data it keeps) is copied, so it answers the same every time.
TEST(MakeRoute, JsonAnswersAreMovedOnlyWhenHandedOver) {
  json::Value kept = json::parse(R"({"userId": 1, "tags": ["a", "b"]})");
  json::Object kept_object = kept.as_object();
  const RouteHandlerPtr kRoutes[] = {
      make_route("lent", "", [&kept]() -> json::Value& { return kept; }),
      make_route("lent object", "", [&kept_object]() -> json::Object& { return kept_object; }),
      make_route("handed over", "", [&kept] { return json::Value(kept); }),
      make_route("handed over object", "", [&kept_object] { return json::Object(kept_object); }),
  };
  for (const RouteHandlerPtr& route : kRoutes) {
    SCOPED_TRACE(route->name());
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(json::dump(std::get<json::Value>(route->invoke({}).value())), R"({"userId":1,"tags":["a","b"]})");
    }
  }
  EXPECT_EQ(json::dump(kept), R"({"userId":1,"tags":["a","b"]})");
  EXPECT_EQ(json::dump(kept_object), R"({"userId":1,"tags":["a","b"]})");
}

}  // namespace
}  // namespace vesk::handler
