// The X request records: bounds, the parameter maps, and the user lookup's
// one-of and allow-list rules.

#include "record/errors.hpp"
#include "record/typed_record.hpp"
#include "twitter/routes/tweets.hpp"
#include "twitter/routes/users.hpp"

#include <gtest/gtest.h>

namespace vesk::twitter::routes {
namespace {

template <class T>
bool accepted(const std::string& body) {
  try {
    (void)record::from_json<T>(json::parse(body));
    return true;
  } catch (const record::ValidationError&) {
    return false;
  }
}

template <class T>
std::string refusal(const std::string& body) {
  try {
    (void)record::from_json<T>(json::parse(body));
  } catch (const record::ValidationError& error) {
    std::string messages;
    for (const auto& detail : error.errors()) messages += detail.msg + "|";
    return messages;
  }
  return "";
}

TEST(XPostRecordsTest, BoundsAndKinds) {
  const std::string q512(512, 'q');
  const std::string ids100 = [] {
    std::string out = "[";
    for (int i = 0; i < 100; ++i) out += std::string(i ? "," : "") + "\"" + std::to_string(i) + "\"";
    return out + "]";
  }();
  struct Case {
    std::string body;
    bool search_ok;
  };
  const Case search_cases[] = {
      {R"({"query": ""})", true},
      {R"({"query": ")" + q512 + R"("})", true},
      {R"({"query": ")" + q512 + R"(q"})", false},
      {R"({"query": "a", "max_results": 10})", true},
      {R"({"query": "a", "max_results": 100})", true},
      {R"({"query": "a", "max_results": 9})", false},
      {R"({"query": "a", "max_results": 101})", false},
      {R"({"query": "a", "max_results": null})", true},
      {R"({"query": "a", "since_id": 5})", false},
      {R"({"query": "a", "tweet_fields": "id"})", false},
      {R"({})", false},
      {R"({"query": null})", false},
  };
  for (const auto& c : search_cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(accepted<TweetsRequest>(c.body), c.search_ok);
  }
  EXPECT_TRUE(accepted<GetTweetsRequest>(R"({"ids": )" + ids100 + "}"));
  EXPECT_FALSE(accepted<GetTweetsRequest>(R"({"ids": )" + ids100.substr(0, ids100.size() - 1) + R"(,"x"]})"));
  EXPECT_TRUE(accepted<GetTweetsRequest>(R"({"ids": []})"));
  EXPECT_TRUE(accepted<GetThreadRequest>(R"({"id": "1"})"));
  EXPECT_FALSE(accepted<GetThreadRequest>(R"({})"));
}

TEST(XPostRecordsTest, ParameterMapsHoldEveryOwnFieldButLangAndNeverTheAnswerFilters) {
  const auto search = record::from_json<TweetsRequest>(json::parse(
      R"({"query": " cats ", "lang": "en", "tweet_fields": ["b", "a", "b"], "response_fields": ["data.id"]})"));
  EXPECT_EQ(json::dump(search.to_search_recent_params()),
            R"({"query":" cats ","end_time":null,"start_time":null,"sort_order":null,"max_results":10,)"
            R"("tweet_fields":["b","a","b"],"expansions":null,"media_fields":null,"since_id":null,"until_id":null,)"
            R"("next_token":null,"place_fields":null,"poll_fields":null,"user_fields":null})");
  auto map = search.to_search_recent_params();
  map["query"] = "changed";
  EXPECT_EQ(search.to_search_recent_params().at("query"), " cats ");
  const auto lookup = record::from_json<GetTweetsRequest>(json::parse(R"({"ids": ["1"], "response_filters": []})"));
  EXPECT_EQ(json::dump(lookup.to_lookup_tweets_params()),
            R"({"ids":["1"],"expansions":null,"media_fields":null,"place_fields":null,"poll_fields":null,)"
            R"("tweet_fields":null,"user_fields":null})");
}

TEST(XUserRecordTest, OneLookupFieldAndAllowListedOptions) {
  const std::string one_of = std::string(kOneOfMessage);
  struct Case {
    const char* body;
    std::string refusal_contains;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"username": "ada"})", ""},
      {R"({"id": "1", "ids": null})", ""},
      {R"({"id": ""})", ""},
      {R"({"ids": [], "unknown": 1})", ""},
      {R"({})", one_of},
      {R"({"id": null, "ids": null, "username": null, "usernames": null})", one_of},
      {R"({"id": "1", "username": "ada"})", one_of},
      {R"({"ID": "1"})", one_of},
      {R"({"id": 1})", "string"},
      {R"({"id": "1", "user_fields": "id,name"})", "list"},
      {R"({"id": "1", "user_fields": ["Name"]})", "user_fields must contain valid fields: affiliation, confirmed_email"},
      {R"({"id": "1", "expansions": ["author_id"]})",
       "expansions must contain valid expansions: affiliation.user_id, most_recent_tweet_id, pinned_tweet_id"},
      {R"({"id": "1", "tweet_fields": ["nope"]})", "tweet_fields must contain valid fields: article, attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string messages = refusal<GetUsersRequest>(c.body);
    if (c.refusal_contains.empty()) {
      EXPECT_EQ(messages, "");
    } else {
      EXPECT_NE(messages.find(c.refusal_contains), std::string::npos) << messages;
    }
  }
  // Two lookup fields and a refused option: the one-of message alone.
  EXPECT_EQ(refusal<GetUsersRequest>(R"({"id": "1", "ids": ["2"], "user_fields": ["bad"]})").find("user_fields"),
            std::string::npos);
  const auto request =
      record::from_json<GetUsersRequest>(json::parse(R"({"ids": ["1", "1"], "user_fields": ["name", "id", "name"],
                                                        "expansions": []})"));
  EXPECT_EQ(request.ids, (std::vector<std::string>{"1", "1"}));
  ASSERT_TRUE(request.user_fields);
  auto fields = *request.user_fields;
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name"}));
  EXPECT_FALSE(request.expansions);
}

}  // namespace
}  // namespace vesk::twitter::routes
