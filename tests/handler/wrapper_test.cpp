#include "handler/decorators.hpp"
#include "handler_test_support.hpp"
#include "host/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vesk::handler {
namespace {

using testing::search_request;
using testing::SearchRequest;

RouteHandlerPtr answering(std::function<RouteResult()> result) {
  return std::make_shared<RouteHandler>("route", "", std::vector<Param>{}, std::nullopt,
                                        [result = std::move(result)](const RouteArgs&) { return result(); });
}

JsonAnswer call_json(const RouteHandlerPtr& route, RouteArgs args = {}) {
  WrappedAnswer answer = HttpHandler::wrap_response(route)(args);
  EXPECT_TRUE(std::holds_alternative<JsonAnswer>(answer));
  return std::get<JsonAnswer>(std::move(answer));
}

struct EnvelopeCase {
  const char* name;
  std::function<RouteResult()> result;
  int status;
  const char* content;
};

TEST(AnswerWrapper, BuildsTheEnvelopeFromEveryKindOfResult) {
  const EnvelopeCase kCases[] = {
      {"plain data gets snake_case keys at any depth",
       [] { return RouteResult(json::parse(R"({"userId": 1, "items": [{"createdAt": 2}]})")); }, 200,
       R"({"data":{"user_id":1,"items":[{"created_at":2}]},"meta":null})"},
      {"a list of two is data, not a pair", [] { return RouteResult(json::parse("[1, 2]")); }, 200,
       R"({"data":[1,2],"meta":null})"},
      {"nothing", [] { return RouteResult(); }, 200, R"({"data":null,"meta":null})"},
      {"pair: meta passes untouched",
       [] { return RouteResult(DataMeta{json::parse(R"({"aB": 1})"), json::parse(R"({"nextPage": 2})")}); }, 200,
       R"({"data":{"a_b":1},"meta":{"nextPage":2}})"},
      {"envelope from the route: meta passes untouched",
       [] { return RouteResult(ApiResponse{json::parse(R"([{"aB": 1}])"), json::parse(R"({"pageSize": 2})")}); },
       200, R"({"data":[{"a_b":1}],"meta":{"pageSize":2}})"},
      {"web answer keeps its status and gives its body as data",
       [] { return RouteResult(WebAnswer{202, "application/json", R"({"jobId": "j"})", {}}); }, 202,
       R"({"data":{"job_id":"j"},"meta":null})"},
      {"web answer with a body that is not JSON",
       [] { return RouteResult(WebAnswer{201, "text/plain", "created", {}}); }, 201,
       R"({"data":"created","meta":null})"},
      {"web answer inside a pair answers 200",
       [] { return RouteResult(DataMeta{WebAnswer{202, "application/json", "[1]", {}}, json::parse("{\"m\": 1}")}); },
       200, R"({"data":[1],"meta":{"m":1}})"},
  };
  for (const EnvelopeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const JsonAnswer answer = call_json(answering(c.result));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(json::dump(answer.content), c.content);
  }
}

TEST(AnswerWrapper, RouteCanKeepItsKeys) {
  const RouteHandlerPtr route = keep_keys(answering([] { return RouteResult(json::parse(R"([{"Total Sales": 1}])")); }));
  EXPECT_EQ(json::dump(call_json(route).content), R"({"data":[{"Total Sales":1}],"meta":null})");
}

TEST(AnswerWrapper, RedirectsAndStreamsPassUnchanged) {
  RouteArgs args{{"request", ArgValue::object(search_request(R"({"response_fields": ["x"]})"))}};
  const WrappedAnswer redirect =
      HttpHandler::wrap_response(answering([] { return RouteResult(HttpHandler::redirect("https://example.com/x")); }))(args);
  ASSERT_TRUE(std::holds_alternative<RedirectAnswer>(redirect));
  EXPECT_EQ(std::get<RedirectAnswer>(redirect).url, "https://example.com/x");
  EXPECT_EQ(std::get<RedirectAnswer>(redirect).status, 302);

  const WrappedAnswer stream = HttpHandler::wrap_response(answering([] {
    StreamingAnswer answer;
    answer.filename = "a.bin";
    answer.bytes = "ab";
    return RouteResult(answer);
  }))(args);
  ASSERT_TRUE(std::holds_alternative<StreamingAnswer>(stream));
  EXPECT_EQ(std::get<StreamingAnswer>(stream).bytes, std::optional<std::string>("ab"));
}

struct PostProcessingCase {
  const char* name;
  RouteArgs args;
  const char* data;
};

TEST(AnswerWrapper, AppliesTheCallersFiltersThenFields) {
  const auto items = [] {
    return RouteResult(DataMeta{json::parse(R"([{"id": 1, "status": "open", "ownerName": "a"},
                                               {"id": 2, "status": "closed", "ownerName": "b"}])"),
                                json::parse(R"({"total": 2})")});
  };
  const PostProcessingCase kCases[] = {
      {"no request record", {}, R"([{"id":1,"status":"open","owner_name":"a"},{"id":2,"status":"closed","owner_name":"b"}])"},
      {"empty lists change nothing",
       {{"request", ArgValue::object(search_request(R"({"response_fields": [], "response_filters": []})"))}},
       R"([{"id":1,"status":"open","owner_name":"a"},{"id":2,"status":"closed","owner_name":"b"}])"},
      {"filter on a field that the selection leaves out, on snake_case keys",
       {{"request", ArgValue::object(search_request(
                        R"({"response_fields": ["id", "owner_name"],
                            "response_filters": [{"type": "string", "field_name": "status", "value": "OPEN"}]})"))}},
       R"([{"id":1,"owner_name":"a"}])"},
      {"the first request record in argument order decides",
       {{"query", ArgValue(json::Value("q"))},
        {"first", ArgValue::object(search_request(R"({"response_fields": ["id"]})"))},
        {"second", ArgValue::object(search_request(R"({"response_fields": ["status"]})"))}},
       R"([{"id":1},{"id":2}])"},
      {"a request record validated at run time counts too",
       {{"request", ArgValue(record::validate(SearchRequest::record_type(),
                                              json::parse(R"({"response_fields": ["status"]})")))}},
       R"([{"status":"open"},{"status":"closed"}])"},
  };
  for (const PostProcessingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const JsonAnswer answer = call_json(answering(items), c.args);
    EXPECT_EQ(json::dump(answer.content.at("data")), c.data);
    EXPECT_EQ(json::dump(answer.content.at("meta")), R"({"total":2})");
  }
}

TEST(AnswerWrapper, ErrorsReachTheCallerUnchanged) {
  const RouteHandlerPtr failing = answering([]() -> RouteResult { throw host::NotFoundException("No such thing"); });
  EXPECT_THROW((void)HttpHandler::wrap_response(failing)({}), host::NotFoundException);

  RouteArgs wrong_kind{
      {"request", ArgValue::object(search_request(
                      R"({"response_filters": [{"type": "number", "field_name": "status", "value": 1}]})"))}};
  const RouteHandlerPtr route = answering([] { return RouteResult(json::parse(R"([{"status": "open"}])")); });
  try {
    (void)HttpHandler::wrap_response(route)(wrong_kind);
    ADD_FAILURE() << "no error";
  } catch (const host::BadRequestException& e) {
    EXPECT_STREQ(e.what(), "Field value open is not a number");
  }
}

TEST(AnswerWrapper, AFieldPathDeeperThanAnyAnswerIsABadRequest) {
  std::string path;
  for (int i = 0; i < 200000; ++i) path += "a.";
  path += "id";
  RouteArgs args{{"request", ArgValue::object(search_request(
                                       json::dump(json::Object{{"response_fields", json::Array{"id", path.c_str()}}}).c_str()))}};
  const RouteHandlerPtr route = answering([] { return RouteResult(json::parse(R"([{"id": 1}])")); });
  try {
    (void)HttpHandler::wrap_response(route)(args);
    ADD_FAILURE() << "no error";
  } catch (const host::BadRequestException& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_STREQ(e.what(),
                 "Invalid response_fields: the field path \"a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a....\" has 200001 "
                 "segments, more than 256");
  }
}

TEST(HttpHandler, GivesEveryPluginItsOwnRouterAndRoutesIt) {
  testing::RecordingHandler handler;
  EXPECT_EQ(handler.base_api_prefix(), "/api");
  EXPECT_EQ(handler.authentication_schema(), nullptr);

  const auto first = handler.make_router();
  const auto second = handler.make_router();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->get_routes().empty());

  Plugin plugin(PluginInfo{"github", "1.0", "d", "i"}, first);
  handler.initialize_plugin(plugin);
  ASSERT_EQ(handler.routed.size(), 1u);
  EXPECT_EQ(handler.routed[0].first, "github");
  EXPECT_EQ(handler.routed[0].second, first);

  Plugin without_router(PluginInfo{"bare", "1.0", "", ""}, nullptr);
  EXPECT_THROW(handler.initialize_plugin(without_router), std::logic_error);
}

}  // namespace
}  // namespace vesk::handler
