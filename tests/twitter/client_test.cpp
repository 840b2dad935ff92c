// The X API client and read helpers against the loopback X: what reaches X,
// answers passed on unchanged, failures as TwitterException.

#include "twitter/exception/exception.hpp"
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

TEST_F(XReadTest, RefusalsBecomeTwitterExceptionsNamingTheOperation) {
  env_.x.expire_access_tokens();
  try {
    (void)get_users(client_, routes::GetUsersRequest{.id = "1"});
    FAIL() << "no error";
  } catch (const TwitterException& error) {
    EXPECT_EQ(error.status_code(), 400);
    EXPECT_STREQ(error.what(), "Invalid Twitter API response: Twitter API error for get users: 401 Unauthorized");
  }
  EXPECT_THROW((void)search_recent_tweets(client_, routes::TweetsRequest{.query = "a"}), TwitterException);
  EXPECT_THROW((void)get_multiple_tweet(client_, routes::GetTweetsRequest{.ids = {"1"}}), TwitterException);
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
