#pragma once
// The X API calls behind the read routes. An X API failure becomes
// TwitterException (400) naming the operation; anything else passes through.

#include "json/json.hpp"
#include "twitter/auth/auth.hpp"
#include "twitter/requests/tweets.hpp"
#include "twitter/requests/users.hpp"

#include <string>

namespace vesk::twitter::helpers {

// The trimmed query, then " lang:" and the language when one is set.
[[nodiscard]] std::string build_complete_query(const requests::TweetsRequest& request);

// Sends a request to the Twitter API to search for recent tweets.
[[nodiscard]] json::Object search_recent_tweets(const auth::TwitterClient& twitter_client,
                                                const requests::TweetsRequest& tweets_request);
// Sends a request to the Twitter API to retrieve multiple tweets by their IDs.
[[nodiscard]] json::Object get_multiple_tweet(const auth::TwitterClient& twitter_client,
                                              const requests::GetTweetsRequest& get_tweets_request);
// Fetch users from Twitter API.
[[nodiscard]] json::Object get_users(const auth::TwitterClient& twitter_client,
                                     const requests::GetUsersRequest& request);

}  // namespace vesk::twitter::helpers
