#pragma once
// The X API calls behind the read routes. An X API failure becomes
// TwitterApiError naming the operation, with X's status as the caller's where
// the request was at fault (errors.hpp); anything else passes
// through.

#include "json/json.hpp"
#include "twitter/credentials/auth.hpp"
#include "twitter/routes/tweets.hpp"
#include "twitter/routes/users.hpp"

#include <string>

namespace vesk::twitter::helpers {

// The trimmed query, then " lang:" and the language when one is set.
[[nodiscard]] std::string build_complete_query(const routes::TweetsRequest& request);

// Sends a request to the Twitter API to search for recent tweets.
[[nodiscard]] json::Object search_recent_tweets(const credentials::TwitterClient& twitter_client,
                                                const routes::TweetsRequest& tweets_request);
// Sends a request to the Twitter API to retrieve multiple tweets by their IDs.
[[nodiscard]] json::Object get_multiple_tweet(const credentials::TwitterClient& twitter_client,
                                              const routes::GetTweetsRequest& get_tweets_request);
// Fetch users from Twitter API.
[[nodiscard]] json::Object get_users(const credentials::TwitterClient& twitter_client,
                                     const routes::GetUsersRequest& request);

}  // namespace vesk::twitter::helpers
