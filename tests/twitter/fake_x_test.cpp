// The X fake refuses what X's API v2 refuses, in X's invalid-request shape
// naming the parameter, so a test against it fails where X would.

#include "twitter/x_env.hpp"

#include <gtest/gtest.h>

namespace vesk::twitter {
namespace {

TEST(FakeXTest, RefusesWhatXRefuses) {
  testing::XEnv env;
  const std::string token(env.authorize().record.at("access_token").as_string());
  struct Case {
    const char* path;
    fakes::Pairs query;
    const char* parameter;  // null: X takes the request
    // A reply waits from answer_next_api_call: X's refusal still comes
    // first, and the reply is left for the next call X takes.
    bool injected = false;
  };
  const Case cases[] = {
      {"/2/tweets/search/recent", {{"query", "a"}}, nullptr},
      {"/2/tweets/search/recent", {{"query", "a"}, {"tweet.fields", "author_id,bogus"}}, "tweet.fields"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"user.fields", "handle"}}, "user.fields"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"media.fields", "size"}}, "media.fields"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"place.fields", "city"}}, "place.fields"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"poll.fields", "votes"}}, "poll.fields"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"expansions", "pinned_tweet_id"}}, "expansions"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"sort_order", "oldest"}}, "sort_order"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"start_time", "yesterday"}}, "start_time"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"since_id", "12a"}}, "since_id"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"max_results", "5"}}, "max_results"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"lang", "en"}}, "lang"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"tweet.fields", ""}}, "tweet.fields"},
      {"/2/tweets/search/recent", {{"query", std::string(513, 'a')}}, "query"},
      {"/2/tweets/search/recent", {}, "query"},
      {"/2/tweets", {{"ids", "100"}, {"tweet.fields", "conversation_id,created_at,text,author_id,referenced_tweets"}},
       nullptr},
      {"/2/tweets", {{"ids", "100,abc"}}, "ids"},
      {"/2/tweets", {{"ids", "100"}, {"user.fields", "nickname"}}, "user.fields"},
      {"/2/users", {{"ids", "1"}, {"expansions", "pinned_tweet_id"}}, nullptr},
      {"/2/users", {{"ids", "1"}, {"expansions", "author_id"}}, "expansions"},
      {"/2/users", {{"ids", "1"}, {"usernames", "ada"}}, "usernames"},
      {"/2/users/by", {{"usernames", "ada,not-a-name"}}, "usernames"},
      {"/2/users/by/username/ada", {{"user.fields", "id,name,username,description"}}, nullptr},
      {"/2/users/by/username/ada", {{"user.fields", "mood"}}, "user.fields"},
      {"/2/users/me", {{"tweet.fields", "nonsense"}}, "tweet.fields"},
      {"/2/tweets/search/recent", {{"query", "a"}, {"max_results", "5"}}, "max_results", true},
      {"/2/tweets/search/recent", {{"query", "a"}, {"lang", "en"}}, "lang", true},
      {"/2/tweets", {{"ids", "100,abc"}}, "ids", true},
      {"/2/users/by/username/ada", {{"user.fields", "mood"}}, "user.fields", true},
  };
  const auto send = [&env](const std::string& path, const fakes::Pairs& query, const std::string& bearer) {
    http::Request request;
    request.url = "https://api.x.com" + path;
    if (!bearer.empty()) request.headers.set("Authorization", "Bearer " + bearer);
    request.query = query;
    return env.http->perform(request);
  };
  std::string many_ids;
  for (int i = 0; i < 101; ++i) many_ids += (i == 0 ? "" : ",") + std::to_string(100 + i);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"/2/tweets", {{"ids", many_ids}}, "ids"});
  for (const auto& c : all) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.parameter ? c.parameter : "(taken)"));
    if (c.injected) env.x.answer_next_api_call(fakes::Reply::text("down", 503));
    const auto answer = send(c.path, c.query, token);
    if (c.injected) {
      EXPECT_EQ(send("/2/tweets/search/recent", {{"query", "a"}}, token).status, 503);
    }
    if (c.parameter == nullptr) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      continue;
    }
    ASSERT_EQ(answer.status, 400) << answer.body;
    const json::Value body = answer.json();
    EXPECT_EQ(body.at("title"), "Invalid Request");
    const auto& error = body.at("errors").as_array().at(0).as_object();
    EXPECT_TRUE(error.at("parameters").as_object().contains(c.parameter)) << answer.body;
    EXPECT_NE(std::string(error.at("message").as_string()).find(c.parameter), std::string::npos) << answer.body;
  }
  // Without a token the call is refused whatever reply waits, and the reply stays.
  env.x.answer_next_api_call(fakes::Reply::text("down", 503));
  EXPECT_EQ(send("/2/tweets/search/recent", {{"query", "a"}}, "").status, 401);
  EXPECT_EQ(send("/2/tweets/search/recent", {{"query", "a"}}, token).status, 503);
}

}  // namespace
}  // namespace vesk::twitter
