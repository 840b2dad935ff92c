#pragma once
// Builds a thread of tweets from a given tweet ID: the conversation's root
// post, then the root author's replies to themselves, each answering the one
// before, oldest first. At most four X API requests, one search page.

#include "json/json.hpp"
#include "twitter/credentials/auth.hpp"
#include "twitter/routes/tweets.hpp"

namespace vesk::twitter::helpers {

// {"data": [root, replies...]}, or the answer of the step that found nothing
// (post lookup, root lookup, search), unchanged. TwitterApiError for X API
// failures; TwitterException when the root's author cannot be found.
[[nodiscard]] json::Object build_tweet_thread(const credentials::TwitterClient& twitter_client,
                                              const routes::GetThreadRequest& request);

}  // namespace vesk::twitter::helpers
