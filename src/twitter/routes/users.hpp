#pragma once
// POST "/get-users": users by id(s) or username(s), answered as X answers.
// Request model for searching user by ID(s) / username(s): exactly one of
// id, ids, username, usernames; the option lists limited to X API names.

#include "handler/model.hpp"
#include "twitter/route_deps.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::handler {
class Router;
}
namespace vesk::record {
class RecordType;
}

namespace vesk::twitter::routes {

inline constexpr std::string_view kOneOfMessage = "Only one of the four id(s) / username(s) fields must be provided.";

[[nodiscard]] const std::vector<std::string>& allowed_user_fields();
[[nodiscard]] const std::vector<std::string>& allowed_user_expansions();
[[nodiscard]] const std::vector<std::string>& allowed_tweet_fields();

struct GetUsersRequest : handler::BaseRequestModel {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::string> username;
  std::optional<std::vector<std::string>> usernames;
  std::optional<std::vector<std::string>> user_fields;
  std::optional<std::vector<std::string>> expansions;
  std::optional<std::vector<std::string>> tweet_fields;

  static const record::RecordType& record_type();
};

void add_user_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::twitter::routes
