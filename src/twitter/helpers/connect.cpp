#include "twitter/helpers/connect.hpp"

#include "record/typed_record.hpp"
#include "twitter/errors.hpp"

#include <exception>

namespace vesk::twitter::helpers {
namespace {

std::string trimmed(const std::string& text) {
  constexpr const char* kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

template <class Call>
json::Object converted(std::string_view fixed_text, Call call) {
  try {
    return call();
  } catch (const credentials::XApiError& error) {
    std::throw_with_nested(TwitterApiError(error.status(), std::string(fixed_text) + error.what(), error.retry_after()));
  }
}

}  // namespace

std::string build_complete_query(const routes::TweetsRequest& request) {
  std::string query = trimmed(request.query);
  if (request.lang && !request.lang->empty()) query += " lang:" + *request.lang;
  return query;
}

json::Object search_recent_tweets(const credentials::TwitterClient& twitter_client,
                                  const routes::TweetsRequest& tweets_request) {
  return converted("Twitter API error for search recent tweets: ", [&] {
    json::Object params = tweets_request.to_search_recent_params();
    params["query"] = build_complete_query(tweets_request);
    return twitter_client.search_recent_tweets(params);
  });
}

json::Object get_multiple_tweet(const credentials::TwitterClient& twitter_client,
                                const routes::GetTweetsRequest& get_tweets_request) {
  return converted("Twitter API error for get multiple tweets: ",
                   [&] { return twitter_client.get_tweets(get_tweets_request.to_lookup_tweets_params()); });
}

json::Object get_users(const credentials::TwitterClient& twitter_client, const routes::GetUsersRequest& request) {
  return converted("Twitter API error for get users: ", [&] {
    json::Object params;
    const auto add = [&params](const char* name, const auto& value) {
      if (value) params.emplace(name, record::to_json(value));
    };
    add("id", request.id);
    add("ids", request.ids);
    add("username", request.username);
    add("usernames", request.usernames);
    add("user_fields", request.user_fields);
    add("expansions", request.expansions);
    add("tweet_fields", request.tweet_fields);
    const bool single = (request.id && !request.id->empty()) || (request.username && !request.username->empty());
    return single ? twitter_client.get_user(params) : twitter_client.get_users(params);
  });
}

}  // namespace vesk::twitter::helpers
