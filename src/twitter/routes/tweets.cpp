#include "twitter/routes/tweets.hpp"

#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/typed_record.hpp"
#include "twitter/helpers/connect.hpp"
#include "twitter/helpers/tweets.hpp"

namespace vesk::twitter::routes {
namespace {

json::Value names(const OptionalNames& list) { return record::to_json(list); }

template <class T>
json::Value value(const std::optional<T>& v) {
  return record::to_json(v);
}

}  // namespace

json::Object TweetsRequest::to_search_recent_params() const {
  return json::Object{{"query", query},
                      {"end_time", value(end_time)},
                      {"start_time", value(start_time)},
                      {"sort_order", value(sort_order)},
                      {"max_results", value(max_results)},
                      {"tweet_fields", names(tweet_fields)},
                      {"expansions", names(expansions)},
                      {"media_fields", names(media_fields)},
                      {"since_id", value(since_id)},
                      {"until_id", value(until_id)},
                      {"next_token", value(next_token)},
                      {"place_fields", names(place_fields)},
                      {"poll_fields", names(poll_fields)},
                      {"user_fields", names(user_fields)}};
}

json::Object GetTweetsRequest::to_lookup_tweets_params() const {
  return json::Object{{"ids", record::to_json(ids)},          {"expansions", names(expansions)},
                      {"media_fields", names(media_fields)},  {"place_fields", names(place_fields)},
                      {"poll_fields", names(poll_fields)},    {"tweet_fields", names(tweet_fields)},
                      {"user_fields", names(user_fields)}};
}

const record::RecordType& TweetsRequest::record_type() {
  using R = TweetsRequest;
  static const auto type =
      record::Record<R>("TweetsRequest")
          .description("Request model for searching.")
          .base<handler::BaseRequestModel>()
          .field(&R::query, "query", {.description = "Search query string.", .max_length = 512})
          .field(&R::end_time, "end_time", {.default_value = nullptr, .description = "End time in ISO 8601 format."})
          .field(&R::start_time, "start_time",
                 {.default_value = nullptr, .description = "Start time in ISO 8601 format."})
          .field(&R::sort_order, "sort_order",
                 {.default_value = nullptr, .description = "Sort order for the results."})
          .field(&R::lang, "lang", {.default_value = nullptr, .description = "Language code for the results."})
          .field(&R::max_results, "max_results",
                 {.default_value = 10, .description = "Number of results to return (10-100).", .ge = 10, .le = 100})
          .field(&R::tweet_fields, "tweet_fields", {.default_value = nullptr, .description = "List of tweet fields."})
          .field(&R::expansions, "expansions", {.default_value = nullptr, .description = "List of expansions."})
          .field(&R::media_fields, "media_fields", {.default_value = nullptr, .description = "List of media fields."})
          .field(&R::since_id, "since_id",
                 {.default_value = nullptr,
                  .description = "Get results with a Tweet ID greater than the specified ID."})
          .field(&R::until_id, "until_id",
                 {.default_value = nullptr, .description = "Get results with a Tweet ID less than the specified ID."})
          .field(&R::next_token, "next_token",
                 {.default_value = nullptr, .description = "Used to get the next page of results from the API."})
          .field(&R::place_fields, "place_fields",
                 {.default_value = nullptr,
                  .description = "Select specific place fields to include in the returned Tweet."})
          .field(&R::poll_fields, "poll_fields",
                 {.default_value = nullptr,
                  .description = "Select specific poll fields to include in the returned Tweet."})
          .field(&R::user_fields, "user_fields",
                 {.default_value = nullptr,
                  .description = "Select specific user fields to include in the returned Space or Tweet."})
          .build();
  return *type;
}

const record::RecordType& GetTweetsRequest::record_type() {
  using R = GetTweetsRequest;
  static const auto type =
      record::Record<R>("GetTweetsRequest")
          .description("Request model for retrieving multiple tweets by their IDs.")
          .base<handler::BaseRequestModel>()
          .field(&R::ids, "ids", {.description = "A list of tweet IDs to retrieve.", .max_length = 100})
          .field(&R::expansions, "expansions",
                 {.default_value = nullptr, .description = "Optional list of expansions to include in the response."})
          .field(&R::media_fields, "media_fields",
                 {.default_value = nullptr, .description = "Optional list of media fields to return."})
          .field(&R::place_fields, "place_fields",
                 {.default_value = nullptr, .description = "Optional list of place fields to return."})
          .field(&R::poll_fields, "poll_fields",
                 {.default_value = nullptr, .description = "Optional list of poll fields to return."})
          .field(&R::tweet_fields, "tweet_fields",
                 {.default_value = nullptr, .description = "Optional list of tweet fields to return."})
          .field(&R::user_fields, "user_fields",
                 {.default_value = nullptr, .description = "Optional list of user fields to return."})
          .build();
  return *type;
}

const record::RecordType& GetThreadRequest::record_type() {
  static const auto type = record::Record<GetThreadRequest>("GetThreadRequest")
                               .description("Request model for retrieving the thread of a tweet.")
                               .base<handler::BaseRequestModel>()
                               .field(&GetThreadRequest::id, "id", {.description = "The ID of the tweet conversation."})
                               .build();
  return *type;
}

namespace {

constexpr const char* kSearchDoc =
    "Search for recent tweets.\n\n"
    "            Args:\n"
    "                request (TweetsRequest): The request object containing search parameters.\n"
    "                http_headers (ExposedDefaultHeaders): The HTTP headers.\n\n"
    "            Returns:\n"
    "                dict: The response from the Twitter API containing the search results.\n"
    "            ";

constexpr const char* kGetTweetsDoc =
    "Retrieve multiple tweets by their IDs.\n\n"
    "            Args:\n"
    "                request (GetTweetsRequest): The request object containing a list of tweet IDs and optional "
    "fields.\n"
    "                http_headers (ExposedDefaultHeaders): The HTTP headers.\n\n"
    "            Returns:\n"
    "                dict: The response from the Twitter API containing the requested tweets.\n"
    "            ";

constexpr const char* kGetThreadDoc =
    "Retrieve a thread of tweets based on the provided tweet ID.\n\n"
    "            Args:\n"
    "                request (GetThreadRequest): The request object containing the tweet ID for the thread.\n"
    "                http_headers (ExposedDefaultHeaders): The HTTP headers.\n\n"
    "            Returns:\n"
    "                dict: The response from the Twitter API containing the tweets in the thread.\n"
    "            ";

}  // namespace

void add_tweet_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/tweet_search")(handler::make_route(
      "search", kSearchDoc,
      [deps](const routes::TweetsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        return json::Value(helpers::search_recent_tweets(deps.credentials_for(http_headers), request));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));
  (void)router.post("/get_tweets")(handler::make_route(
      "get_tweets", kGetTweetsDoc,
      [deps](const routes::GetTweetsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        return json::Value(helpers::get_multiple_tweet(deps.credentials_for(http_headers), request));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));
  (void)router.post("/get_thread")(handler::make_route(
      "get_thread", kGetThreadDoc,
      [deps](const routes::GetThreadRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        return json::Value(helpers::build_tweet_thread(deps.credentials_for(http_headers), request));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::twitter::routes
