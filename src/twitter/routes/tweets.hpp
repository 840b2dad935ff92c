#pragma once
// POST "/tweet_search", "/get_tweets", "/get_thread": recent search, lookup
// by ids and the thread of one post, answered as X answers.
// Request bodies of the post operations: recent search, lookup by ids, thread.
// They check kinds, required fields and bounds only; the X API judges the rest.
// The parameter maps name exactly the X API client's parameters (the record's
// field names); absent values stay in the map as null and are not sent.
// Request model for searching.
// Request model for retrieving multiple tweets by their IDs.
// Request model for retrieving the thread of one post.

#include "handler/model.hpp"
#include "json/json.hpp"
#include "twitter/route_deps.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::handler {
class Router;
}
namespace vesk::record {
class RecordType;
}

namespace vesk::twitter::routes {

using OptionalNames = std::optional<std::vector<std::string>>;

// Request model for searching.
struct TweetsRequest : handler::BaseRequestModel {
  std::string query;
  std::optional<std::string> end_time;
  std::optional<std::string> start_time;
  std::optional<std::string> sort_order;
  std::optional<std::string> lang;
  std::optional<std::int64_t> max_results = 10;
  OptionalNames tweet_fields;
  OptionalNames expansions;
  OptionalNames media_fields;
  std::optional<std::string> since_id;
  std::optional<std::string> until_id;
  std::optional<std::string> next_token;
  OptionalNames place_fields;
  OptionalNames poll_fields;
  OptionalNames user_fields;

  // Every own field but `lang` (which travels inside the query), in order.
  [[nodiscard]] json::Object to_search_recent_params() const;

  static const record::RecordType& record_type();
};

// Request model for retrieving multiple tweets by their IDs.
struct GetTweetsRequest : handler::BaseRequestModel {
  std::vector<std::string> ids;
  OptionalNames expansions;
  OptionalNames media_fields;
  OptionalNames place_fields;
  OptionalNames poll_fields;
  OptionalNames tweet_fields;
  OptionalNames user_fields;

  // Every own field, in order.
  [[nodiscard]] json::Object to_lookup_tweets_params() const;

  static const record::RecordType& record_type();
};

// Request model for retrieving the thread of one post.
struct GetThreadRequest : handler::BaseRequestModel {
  std::string id;

  static const record::RecordType& record_type();
};

void add_tweet_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::twitter::routes
