#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/response/pagination_meta.hpp"
#include "handler_test_support.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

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
  RouteArgs both_given{{"owner", ArgValue(json::Value("me"))}, {"page", ArgValue(json::Value("7"))}};
  EXPECT_EQ(json::dump(std::get<json::Value>(two->invoke(both_given).value())), R"("me7")");
}

// Declarations are bound to the function's parameters by position: a count
// that differs does not compile, and a name written for another kind of
// parameter is refused when the route is made, naming route and parameter.
TEST(MakeRoute, DeclarationsThatDoNotFitTheirParametersAreRefused) {
  const auto headers_and_request = [](const ExposedDefaultHeaders&, const SearchRequest&) { return json::Value(); };
  static_assert(route_detail::declares_each_param<decltype(headers_and_request), 2>);
  static_assert(!route_detail::declares_each_param<decltype(headers_and_request), 1>);
  static_assert(!route_detail::declares_each_param<decltype(headers_and_request), 3>);

  const auto text = [](const std::string&) { return json::Value(); };
  const auto headers_only = [](const ExposedDefaultHeaders&) { return json::Value(); };
  const auto two_texts = [](const std::string&, const std::string&) { return json::Value(); };
  const auto dynamic = [](const record::DynamicRecord&) { return json::Value(); };
  struct Case {
    const char* name;
    std::function<RouteHandlerPtr()> make;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"names in the wrong order",
       [&] { return make_route("r", "", headers_and_request, {param(kRequestParam), param(kHttpHeadersParam)}); },
       "route 'r': parameter 1 ('request') is bound to the caller's headers but named neither 'http_headers' nor "
       "'headers'"},
      {"headers name on text", [&] { return make_route("r", "", text, {param(kHeadersParam)}); },
       "route 'r': parameter 1 ('headers') is named for the caller's headers but is bound to str"},
      {"headers under another name", [&] { return make_route("r", "", headers_only, {param("caller")}); },
       "route 'r': parameter 1 ('caller') is bound to the caller's headers but named neither 'http_headers' nor "
       "'headers'"},
      {"request name on text", [&] { return make_route("r", "", text, {param(kRequestParam)}); },
       "route 'r': parameter 1 ('request') is named for the body record but is bound to str"},
      {"request name on a record of no declared type",
       [&] { return make_route("r", "", dynamic, {param(kRequestParam)}); },
       "route 'r': parameter 1 ('request') is named for the body record but is bound to Any"},
      {"one name twice", [&] { return make_route("r", "", two_texts, {param("owner"), param("owner")}); },
       "route 'r': parameter 2 ('owner') is declared twice"},
      {"both headers names",
       [&] {
         (void)make_route("r", "", headers_only, {param(kHeadersParam)});
         return make_route("r", "", headers_and_request, {param(kHttpHeadersParam), param(kRequestParam)});
       },
       ""},
      {"request as a record of a declared type",
       [&] {
         return make_route("r", "", dynamic,
                           {ParamDecl{kRequestParam, std::nullopt,
                                      record::Type::record(SearchRequest::record_type().shared_from_this())}});
       },
       ""},
      {"request as one of several records",
       [&] {
         const auto search = record::Type::record(SearchRequest::record_type().shared_from_this());
         const auto headers = record::Type::record(ExposedDefaultHeaders::record_type().shared_from_this());
         return make_route("r", "", dynamic,
                           {ParamDecl{kRequestParam, std::nullopt, record::Type::union_of({search, headers})}});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)c.make();
      EXPECT_STREQ(c.message, "") << "accepted";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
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

// A record whose members keep JSON as it is, as a request's bulk does.
struct HeldRows {
  json::Array items;
  std::vector<json::Object> rows;
  std::optional<json::Value> extra;
  static const record::RecordType& record_type() {
    static const auto type = record::Record<HeldRows>("HeldRows")
                                 .field(&HeldRows::items, "items")
                                 .field(&HeldRows::rows, "rows")
                                 .field(&HeldRows::extra, "extra", {.default_value = nullptr})
                                 .build();
    return *type;
  }
};

// Where the JSON of each member lies.
struct Places {
  const void* items = nullptr;
  const void* row = nullptr;
  const void* extra = nullptr;
  bool operator==(const Places&) const = default;
};

Places places_of(const json::Value& items, const json::Value& rows, const json::Value& extra) {
  return {items.as_array().data(), &*rows.as_array().at(0).as_object().begin(), extra.as_array().data()};
}

// The arguments are the call's own: a parameter is handed their JSON, which stays where
// it was made (a body's arena) rather than being copied, whether the function takes it
// by value or reads it as `const T&`.
TEST(MakeRoute, ParametersTakeTheJsonOfTheirArguments) {
  const char* const kBody = R"({"items": [1, 2], "rows": [{"a": 1}], "extra": ["x"]})";
  Places seen;
  const RouteHandlerPtr kRoutes[] = {
      make_route("by value", "", [&seen](HeldRows request) {
        seen = {request.items.data(), &*request.rows.at(0).begin(), request.extra->as_array().data()};
      }, {param("request")}),
      make_route("by const reference", "", [&seen](const HeldRows& request) {
        seen = {request.items.data(), &*request.rows.at(0).begin(), request.extra->as_array().data()};
      }, {param("request")}),
  };
  for (const bool validated : {true, false}) {
    SCOPED_TRACE(validated ? "a validated record" : "plain JSON");
    for (const RouteHandlerPtr& route : kRoutes) {
      SCOPED_TRACE(route->name());
      RouteArgs args;
      Places given;
      if (validated) {
        args.add("request", ArgValue(record::validate(HeldRows::record_type(), json::parse(kBody))));
        const record::DynamicRecord& record = *args.find("request")->dynamic_record();
        given = places_of(record.at("items"), record.at("rows"), record.at("extra"));
      } else {
        args.add("request", ArgValue(json::parse(kBody)));
        const json::Object& body = args.find("request")->json()->as_object();
        given = places_of(body.at("items"), body.at("rows"), body.at("extra"));
      }
      seen = {};
      (void)route->invoke(args);
      EXPECT_EQ(seen, given);
    }
  }
}

// Plain JSON and lists given by value are taken too.
TEST(MakeRoute, PlainValuesByValueAreTaken) {
  const void* seen_value = nullptr;
  const void* seen_row = nullptr;
  const RouteHandlerPtr route = make_route("plain", "", [&](json::Value body, std::vector<json::Object> rows) {
    seen_value = body.as_array().data();
    seen_row = &*rows.at(0).begin();
  }, {param("body"), param("rows")});
  RouteArgs args;
  args.add("body", ArgValue(json::parse("[1, 2, 3]")));
  args.add("rows", ArgValue(json::parse(R"([{"a": 1}, {"b": 2}])")));
  const void* value_at = args.find("body")->json()->as_array().data();
  const void* row_at = &*args.find("rows")->json()->as_array().at(0).as_object().begin();
  (void)route->invoke(args);
  EXPECT_EQ(seen_value, value_at);
  EXPECT_EQ(seen_row, row_at);
}

}  // namespace
}  // namespace vesk::handler
