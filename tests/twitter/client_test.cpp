// The X API client and read helpers against the loopback X: what reaches X,
// answers passed on unchanged, failures as TwitterApiError with the status
// the caller should see.

#include "twitter/errors.hpp"
#include "twitter/helpers/connect.hpp"
#include "twitter/helpers/tweets.hpp"
#include "twitter/x_env.hpp"

#include <gtest/gtest.h>

namespace vesk::twitter::helpers {
namespace {

class XReadTest : public ::testing::Test {
 protected:
  XReadTest() : client_(std::string(env_.authorize().record.at("access_token").as_string()), env_.http) {
    env_.x.server().clear_requests();
  }

  testing::XEnv env_;
  credentials::TwitterClient client_;
};

TEST_F(XReadTest, SearchSendsTheTrimmedQueryWithItsLanguageAndOnlyTheGivenParameters) {
  routes::TweetsRequest request;
  request.query = "  thread start \n";
  request.lang = "en";
  request.tweet_fields = std::vector<std::string>{"author_id", "created_at"};
  const json::Object answer = search_recent_tweets(client_, request);
  ASSERT_EQ(answer.at("data").as_array().size(), 1u);
  EXPECT_EQ(json::dump(answer.at("data").as_array()[0]),
            R"({"id":"100","text":"thread start","author_id":"1","created_at":"2026-01-01T10:00:00.000Z",)"
            R"("edit_history_tweet_ids":["100"]})");
  const auto sent = env_.x.server().requests().back();
  EXPECT_EQ(sent.query, (fakes::Pairs{{"query", "thread start lang:en"},
                                      {"max_results", "10"},
                                      {"tweet.fields", "author_id,created_at"}}));
  EXPECT_EQ(build_complete_query(routes::TweetsRequest{.query = " a ", .lang = ""}), "a");
}

TEST_F(XReadTest, LookupOfMissingPostsIsAnAnswerNotAFailure) {
  routes::GetTweetsRequest request;
  request.ids = {"999"};
  const json::Object answer = get_multiple_tweet(client_, request);
  EXPECT_FALSE(answer.contains("data"));
  EXPECT_EQ(answer.at("errors").as_array().size(), 1u);
  EXPECT_EQ(env_.x.server().requests().back().query, (fakes::Pairs{{"ids", "999"}}));
}

TEST_F(XReadTest, UserLookupPicksTheSingleOrTheListEndpoint) {
  struct Case {
    routes::GetUsersRequest request;
    const char* path;
    const char* answer;
  };
  Case cases[] = {
      {{.id = "1"}, "/2/users/1", R"({"data":{"id":"1","name":"Ada","username":"ada"}})"},
      {{.username = "bob"}, "/2/users/by/username/bob", R"({"data":{"id":"2","name":"Bob","username":"bob"}})"},
      {{.ids = std::vector<std::string>{"1", "2"}, .user_fields = std::vector<std::string>{"description"}},
       "/2/users",
       R"({"data":[{"id":"1","name":"Ada","username":"ada","description":"math"},{"id":"2","name":"Bob","username":"bob"}]})"},
      {{.usernames = std::vector<std::string>{"ada"}}, "/2/users/by",
       R"({"data":[{"id":"1","name":"Ada","username":"ada"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(json::dump(get_users(client_, c.request)), c.answer);
    EXPECT_EQ(env_.x.server().requests().back().path, c.path);
  }
}

TEST_F(XReadTest, RefusalsKeepXsStatusForTheCallersFaultsAndBecome502ForXs) {
  struct Case {
    const char* name;
    std::optional<fakes::Reply> reply;  // none: the request goes to X as it is
    routes::TweetsRequest request;
    int status;
    const char* message;
    const char* retry_after;  // null: no Retry-After in the answer
  };
  const auto problem = [](int status, const char* title) {
    return fakes::Reply::json(json::Object{{"title", title}, {"detail", title}, {"type", "about:blank"},
                                           {"status", status}},
                              status);
  };
  const Case cases[] = {
      {"unknown field", std::nullopt, {.query = "a", .tweet_fields = std::vector<std::string>{"bogus"}}, 400,
       "Twitter API error for search recent tweets: 400 One or more parameters to your request was invalid. The "
       "`tweet.fields` query parameter value [bogus] is not one of [",
       nullptr},
      {"refused token", problem(401, "Unauthorized"), {.query = "a"}, 401,
       "Twitter API error for search recent tweets: 401 Unauthorized", nullptr},
      {"rate limited", problem(429, "Too Many Requests").with_header("Retry-After", "30"), {.query = "a"}, 429,
       "Twitter API error for search recent tweets: 429 Too Many Requests", "30"},
      {"rate limited without a time", problem(429, "Too Many Requests"), {.query = "a"}, 429,
       "Twitter API error for search recent tweets: 429 Too Many Requests", nullptr},
      {"down", problem(503, "Service Unavailable"), {.query = "a"}, 502,
       "Twitter API error for search recent tweets: 503 Service Unavailable", nullptr},
      {"no JSON", fakes::Reply::text("<html>oops</html>"), {.query = "a"}, 502,
       "Twitter API error for search recent tweets: X API answered with a body that is not a JSON object", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) env_.x.answer_next_api_call(*c.reply);
    try {
      (void)search_recent_tweets(client_, c.request);
      ADD_FAILURE() << "no error";
    } catch (const TwitterApiError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.detail().rfind(c.message, 0), 0u) << error.detail();
      const auto answer = error.to_response();
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.headers.get("Retry-After"), c.retry_after ? std::optional<std::string>(c.retry_after)
                                                                  : std::nullopt);
    }
  }
  // Nothing listens there: no answer at all.
  const credentials::TwitterClient unreachable(
      "t", http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", "api.x.com=http://127.0.0.1:1"}}, false)));
  try {
    (void)get_users(unreachable, routes::GetUsersRequest{.id = "1"});
    ADD_FAILURE() << "no error";
  } catch (const TwitterApiError& error) {
    EXPECT_EQ(error.status(), 502);
    EXPECT_EQ(error.detail(), "Twitter API error for get users: X API could not be reached");
  }
}

class XThreadTest : public XReadTest {
 protected:
  json::Value thread_ids(const std::string& id) {
    const json::Object answer = build_tweet_thread(client_, routes::GetThreadRequest{.id = id});
    const auto* data = answer.if_contains("data");
    if (data == nullptr) return answer;
    json::Array ids;
    for (const auto& post : data->as_array()) ids.push_back(post.at("id"));
    return ids;
  }
};

TEST_F(XThreadTest, FollowsTheRootAuthorsOwnReplyChainFromAnyPost) {
  // 102 answers the root later than 101 and is dropped; 104 is bob's; 106
  // answers a post outside the chain.
  const json::Value expected = json::parse(R"(["100", "101", "103", "105"])");
  EXPECT_EQ(thread_ids("100"), expected);
  EXPECT_EQ(env_.x.server().request_count(), 3u) << "the root needs no second lookup";
  env_.x.server().clear_requests();
  EXPECT_EQ(thread_ids("103"), expected);
  EXPECT_EQ(env_.x.server().request_count(), 4u);
  EXPECT_EQ(thread_ids("104"), expected) << "bob's post still gives ada's thread";
  const auto search = env_.x.server().requests().back();
  EXPECT_EQ(search.query_param("query"), "from:ada to:ada conversation_id:100");
  EXPECT_EQ(search.query_param("max_results"), "100");
  EXPECT_EQ(search.query_param("tweet.fields"), "conversation_id,created_at,text,author_id,referenced_tweets");
}

TEST_F(XThreadTest, StepsThatFindNothingAnswerTheirOwnAnswer) {
  EXPECT_EQ(json::dump(thread_ids("999")).find("errors"), 2u) << "unreadable post: the lookup answer";
  env_.x.add_post(json::Object{{"id", "300"}, {"text", "lonely"}, {"author_id", "2"}, {"conversation_id", "300"},
                               {"created_at", "2026-01-02T00:00:00.000Z"}});
  EXPECT_EQ(json::dump(thread_ids("300")), R"({"meta":{"result_count":0}})") << "no replies: the search answer";
  env_.x.add_post(json::Object{{"id", "400"}, {"text", "orphan"}, {"author_id", "2"}, {"conversation_id", "398"},
                               {"created_at", "2026-01-02T00:00:00.000Z"}});
  EXPECT_NE(json::dump(thread_ids("400")).find("398"), std::string::npos) << "unreadable root: the root lookup";
}

}  // namespace
}  // namespace vesk::twitter::helpers
