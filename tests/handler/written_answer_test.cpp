// The envelope a route answers over HTTP is written straight to text; it must be the
// text of the envelope document the wrapper builds for the same result.

#include "handler/constant_data.hpp"
#include "handler/decorators.hpp"
#include "handler/interface.hpp"
#include "handler_test_support.hpp"
#include "host/errors.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_owner.hpp"
#include "record/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace vesk::handler {
namespace {

using testing::search_request;

RouteHandlerPtr answering_with(std::function<RouteResult()> result) {
  return std::make_shared<RouteHandler>("route", "", std::vector<Param>{}, std::nullopt,
                                        [result = std::move(result)](const RouteArgs&) { return result(); });
}

struct WrittenCase {
  const char* name;
  std::function<RouteResult()> result;
  RouteArgs args;
  bool keep_keys = false;
};

RouteResult camel_rows() {
  return RouteResult(DataMeta{json::parse(R"([{"id": 1, "status": "open", "ownerName": "a", "owner_name": "z"},
                                             {"id": 2, "status": "closed", "ownerName": "b"}])"),
                              json::parse(R"({"nextPage": 2})")});
}

// One document for every call of the route.
RouteResult constant_rows() {
  static const auto kRows = std::make_shared<const ConstantData>(
      json::parse(R"([{"id": 1, "ownerName": "a", "owner_name": "z"}, {"id": 2, "ownerName": "b"}])"));
  return RouteResult(kRows);
}

TEST(WrittenAnswer, IsTheTextOfTheBuiltEnvelope) {
  const WrittenCase kCases[] = {
      {"nothing", [] { return RouteResult(); }, {}},
      {"keys at every depth", [] { return RouteResult(json::parse(R"({"userId": 1, "items": [{"createdAt": 2}]})")); }, {}},
      {"keys that meet after conversion",
       [] { return RouteResult(json::parse(R"({"userId": 1, "user_id": 2, "x": {"aB": 1, "a_b": 2}})")); }, {}},
      {"keys beyond ASCII and text needing escapes",
       [] { return RouteResult(json::parse(R"({"straßeName": "a\"b\n", "ΣΟΦΟΣ": "\u00e9"})")); }, {}},
      {"a route keeping its keys",
       [] { return RouteResult(json::parse(R"([{"Total Sales": 1, "camelKey": {"innerKey": 2}}])")); }, {}, true},
      {"pair: meta written as it is", camel_rows, {}},
      {"envelope from the route",
       [] { return RouteResult(ApiResponse{json::parse(R"([{"aB": 1}])"), json::parse(R"({"pageSize": 2})")}); }, {}},
      {"web answer with its status", [] { return RouteResult(WebAnswer{202, "application/json", R"({"jobId": "j"})", {}}); },
       {}},
      {"web answer that is not JSON", [] { return RouteResult(WebAnswer{201, "text/plain", "cr\xff" "ated", {}}); }, {}},
      {"web answer inside a pair",
       [] { return RouteResult(DataMeta{WebAnswer{202, "application/json", "[1]", {}}, json::parse("{\"m\": 1}")}); }, {}},
      {"request record without trimming", camel_rows,
       {{"request", ArgValue::object(search_request(R"({"response_fields": [], "response_filters": []})"))}}},
      {"request record selecting fields", camel_rows,
       {{"request", ArgValue::object(search_request(R"({"response_fields": ["id", "owner_name"]})"))}}},
      {"request record filtering items", camel_rows,
       {{"request", ArgValue::object(search_request(
                        R"({"response_filters": [{"type": "string", "field_name": "status", "value": "OPEN"}]})"))}}},
      {"trimming a route that keeps its keys", camel_rows,
       {{"request", ArgValue::object(search_request(R"({"response_fields": ["ownerName"]})"))}}, true},
      {"constant data a request record trims", constant_rows,
       {{"request", ArgValue::object(search_request(R"({"response_fields": ["id", "owner_name"]})"))}}},
  };
  for (const WrittenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RouteHandlerPtr route = answering_with(c.result);
    if (c.keep_keys) route = keep_keys(route);
    const ResponseWrapper wrapper = HttpHandler::wrap_response(route);
    // Each call has arguments of its own, as a route may take their values.
    const WrappedAnswer built = wrapper(RouteArgs(c.args));
    const WrittenAnswer written = wrapper.write(RouteArgs(c.args));
    ASSERT_TRUE(std::holds_alternative<JsonAnswer>(built));
    ASSERT_TRUE(std::holds_alternative<JsonText>(written));
    EXPECT_EQ(std::get<JsonText>(written).status, std::get<JsonAnswer>(built).status);
    EXPECT_EQ(std::get<JsonText>(written).body, json::dump(std::get<JsonAnswer>(built).content));
  }
}

// Constant data nobody trims is written once per key style and every call
// shares those bytes; they are the text of the envelope built for the data.
TEST(WrittenAnswer, ConstantDataIsWrittenOnceAndShared) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keys kept" : "keys snake-cased");
    RouteHandlerPtr route = answering_with(constant_rows);
    if (keep) route = keep_keys(route);
    const ResponseWrapper wrapper = HttpHandler::wrap_response(route);
    const WrittenAnswer first = wrapper.write({});
    const WrittenAnswer second = wrapper.write(
        RouteArgs{{"request", ArgValue::object(search_request(R"({"response_fields": [], "response_filters": []})"))}});
    ASSERT_TRUE(std::holds_alternative<SharedJsonText>(first));
    ASSERT_TRUE(std::holds_alternative<SharedJsonText>(second));
    const auto& text = std::get<SharedJsonText>(first).body;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, std::get<SharedJsonText>(second).body);
    EXPECT_EQ(std::get<SharedJsonText>(first).status, 200);
    const WrappedAnswer built = wrapper({});
    ASSERT_TRUE(std::holds_alternative<JsonAnswer>(built));
    EXPECT_EQ(*text, json::dump(std::get<JsonAnswer>(built).content));
  }
}

TEST(WrittenAnswer, RedirectsStreamsAndErrorsAsTheBuiltAnswer) {
  const WrittenAnswer redirect =
      HttpHandler::wrap_response(answering_with([] { return RouteResult(HttpHandler::redirect("https://example.com/x", 307)); }))
          .write({});
  ASSERT_TRUE(std::holds_alternative<RedirectAnswer>(redirect));
  EXPECT_EQ(std::get<RedirectAnswer>(redirect).url, "https://example.com/x");
  EXPECT_EQ(std::get<RedirectAnswer>(redirect).status, 307);

  const WrittenAnswer stream = HttpHandler::wrap_response(answering_with([] {
                                 StreamingAnswer answer;
                                 answer.bytes = "ab";
                                 return RouteResult(answer);
                               })).write({});
  ASSERT_TRUE(std::holds_alternative<StreamingAnswer>(stream));
  EXPECT_EQ(std::get<StreamingAnswer>(stream).bytes, std::optional<std::string>("ab"));

  RouteArgs wrong_kind{
      {"request", ArgValue::object(search_request(
                      R"({"response_filters": [{"type": "number", "field_name": "status", "value": 1}]})"))}};
  const ResponseWrapper filtering =
      HttpHandler::wrap_response(answering_with([] { return RouteResult(json::parse(R"([{"status": "open"}])")); }));
  EXPECT_THROW((void)filtering.write(wrong_kind), host::BadRequestException);
}

// An answer's text is counted against its caller as it is written, and kept
// counted for the transport, which counts the answer once it has it: a large
// one, written before it is sent, holds nothing the budget does not see.
TEST(WrittenAnswer, ItsRoomIsCountedForItsCallerUntilTheTransportHasIt) {
  auto verified = std::make_shared<host::runtime::VerifiedOwner>();
  const host::runtime::MemoryOwner caller = host::runtime::MemoryBudget::owner_of("answer key", "");
  verified->verified(caller);
  const host::runtime::VerifiedOwnerScope scope(verified);
  const ResponseWrapper wrapper = HttpHandler::wrap_response(answering_with([] {
    json::Array rows;
    for (int i = 0; i < 4000; ++i) rows.push_back(json::Object{{"rowId", i}, {"pad", std::string(100, 'x')}});
    return RouteResult(json::Value(std::move(rows)));
  }));
  const auto& budget = host::runtime::memory_budget();
  const std::size_t held_before = budget.used_by_key(caller.key);
  const WrittenAnswer written = wrapper.write({});
  ASSERT_TRUE(std::holds_alternative<JsonText>(written));
  const std::string& body = std::get<JsonText>(written).body;
  EXPECT_GT(body.size(), 400'000u);
  EXPECT_EQ(body.substr(0, 22), R"({"data":[{"row_id":0,")");
  host::runtime::Permit kept = verified->kept_for_answer();
  EXPECT_EQ(kept.bytes(), body.capacity() + 1);
  EXPECT_EQ(budget.used_by_key(caller.key) - held_before, kept.bytes());
  kept.release();
  EXPECT_EQ(budget.used_by_key(caller.key), held_before);
}

// A request record validated at run time that trims nothing still counts as the
// first request record, and so decides for the records after it.
TEST(WrittenAnswer, AnUntrimmedRunTimeRecordFirstDecides) {
  const auto record = [](const char* text) {
    return ArgValue(record::validate(testing::SearchRequest::record_type(), json::parse(text)));
  };
  struct Case {
    const char* name;
    RouteArgs args;
    const char* body;
  };
  const Case kCases[] = {
      {"nothing to trim first", {{"first", record("{}")}, {"second", record(R"({"response_fields": ["id"]})")}},
       R"({"data":[{"id":1,"owner_name":"a"}],"meta":null})"},
      {"empty lists first", {{"first", record(R"({"response_fields": [], "response_filters": []})")},
                             {"second", ArgValue::object(search_request(R"({"response_fields": ["id"]})"))}},
       R"({"data":[{"id":1,"owner_name":"a"}],"meta":null})"},
      {"fields first", {{"first", record(R"({"response_fields": ["id"]})")}, {"second", record("{}")}},
       R"({"data":[{"id":1}],"meta":null})"},
  };
  const ResponseWrapper wrapper =
      HttpHandler::wrap_response(answering_with([] { return RouteResult(json::parse(R"([{"id": 1, "ownerName": "a"}])")); }));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const WrittenAnswer written = wrapper.write(RouteArgs(c.args));
    ASSERT_TRUE(std::holds_alternative<JsonText>(written));
    EXPECT_EQ(std::get<JsonText>(written).body, c.body);
  }
}

}  // namespace
}  // namespace vesk::handler
