#include "twitter/routes/users.hpp"

#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"
#include "twitter/helpers/connect.hpp"

#include <algorithm>
#include <set>

namespace vesk::twitter::routes {
namespace {

constexpr const char* kDescription =
    "Request model for searching user by ID(s) / username(s).\n\n"
    "This model allows the user to specify either user ID(s) or username(s) to retrieve user information(s).\n"
    "It enforces that at least one of the two fields must be provided to successfully make a request.\n\n"
    "Note:\n"
    "    - Only one of the four fields must be provided to successfully make a request.\n"
    "    - If multiple fields are provided, the request will throw an error.";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Null or empty -> null; otherwise the distinct entries, all of which must be allowed.
record::FieldValidator allow_list(const std::vector<std::string>& allowed, std::string prefix) {
  return record::after([&allowed, prefix = std::move(prefix)](json::Value& value) {
    if (value.is_null() || value.as_array().empty()) {
      value = nullptr;
      return;
    }
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& entry : value.as_array()) {
      std::string name(entry.as_string());
      if (seen.insert(name).second) distinct.push_back(std::move(name));
    }
    for (const auto& name : distinct) {
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        throw record::ValueError(prefix + joined(allowed));
      }
    }
    value = record::to_json(distinct);
  });
}

void check_one_lookup(json::Value& input) {
  const auto* object = input.if_object();
  if (object == nullptr) return;  // the type test refuses it
  int given = 0;
  for (const char* name : {"id", "ids", "username", "usernames"}) {
    const auto* value = object->if_contains(name);
    if (value != nullptr && !value->is_null()) ++given;
  }
  if (given != 1) throw record::ValueError(std::string(kOneOfMessage));
}

}  // namespace

const std::vector<std::string>& allowed_user_fields() {
  static const std::vector<std::string> names{
      "affiliation", "confirmed_email", "connection_status", "created_at", "description", "entities", "id",
      "is_identity_verified", "location", "most_recent_tweet_id", "name", "parody", "pinned_tweet_id",
      "profile_banner_url", "profile_image_url", "protected", "public_metrics", "receives_your_dm", "subscription",
      "subscription_type", "url", "username", "verified", "verified_followers_count", "verified_type", "withheld"};
  return names;
}

const std::vector<std::string>& allowed_user_expansions() {
  static const std::vector<std::string> names{"affiliation.user_id", "most_recent_tweet_id", "pinned_tweet_id"};
  return names;
}

const std::vector<std::string>& allowed_tweet_fields() {
  static const std::vector<std::string> names{
      "article", "attachments", "author_id", "card_uri", "community_id", "context_annotations", "conversation_id",
      "created_at", "display_text_range", "edit_controls", "edit_history_tweet_ids", "entities", "geo", "id",
      "in_reply_to_user_id", "lang", "media_metadata", "non_public_metrics", "note_tweet", "organic_metrics",
      "possibly_sensitive", "promoted_metrics", "public_metrics", "referenced_tweets", "reply_settings", "scopes",
      "source", "text", "withheld"};
  return names;
}

const record::RecordType& GetUsersRequest::record_type() {
  using R = GetUsersRequest;
  static const auto type =
      record::Record<R>("GetUsersRequest")
          .description(kDescription)
          .base<handler::BaseRequestModel>()
          .validator(record::RecordValidator{record::RecordValidator::Mode::kBefore, {}, check_one_lookup})
          .field(&R::id, "id",
                 {.default_value = nullptr,
                  .description = "User ID to retrieve; must be provided if username is absent."})
          .field(&R::ids, "ids",
                 {.default_value = nullptr,
                  .description = "User IDs to retrieve; must be provided if usernames are absent."})
          .field(&R::username, "username",
                 {.default_value = nullptr, .description = "Username to retrieve; must be provided if id is absent."})
          .field(&R::usernames, "usernames",
                 {.default_value = nullptr,
                  .description = "Usernames to retrieve; must be provided if IDs are absent."})
          .field(&R::user_fields, "user_fields",
                 {.default_value = nullptr,
                  .description = "A comma separated list of User fields to display.",
                  .validators = {allow_list(allowed_user_fields(), "user_fields must contain valid fields: ")}})
          .field(&R::expansions, "expansions",
                 {.default_value = nullptr,
                  .description = "A comma separated list of fields to expand.",
                  .validators = {allow_list(allowed_user_expansions(), "expansions must contain valid expansions: ")}})
          .field(&R::tweet_fields, "tweet_fields",
                 {.default_value = nullptr,
                  .description = "A comma separated list of Tweet fields to display.",
                  .validators = {allow_list(allowed_tweet_fields(), "tweet_fields must contain valid fields: ")}})
          .build();
  return *type;
}

namespace {

constexpr const char* kGetUsersDoc =
    "This endpoint returns information about users. Specify users by ID(s) / username(s).\n\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers (ExposedDefaultHeaders): The HTTP headers.\n\n"
    "            Note:\n"
    "            - Only one of the four fields must be provided to successfully make a request.\n"
    "            - If multiple fields are provided, the request will throw an error.\n"
    "            ";

}  // namespace

void add_user_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/get-users")(handler::make_route(
      "get_users", kGetUsersDoc,
      [deps](const routes::GetUsersRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        return json::Value(helpers::get_users(deps.credentials_for(http_headers), request));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::twitter::routes
