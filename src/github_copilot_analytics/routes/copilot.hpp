#pragma once
// The Copilot plugin's three operations, POST "/add_user", POST "/remove_user"
// and POST "/get_seat_info": each one call of GitHub's Copilot billing API for
// the organisation stored with the caller's integration, answering GitHub's
// data unread.

#include "credentials/bearer.hpp"
#include "common/route_deps.hpp"
#include "handler/model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::handler {
class Router;
}
namespace vesk::record {
class RecordType;
}

namespace vesk::github_copilot_analytics::routes {

// What a call acts with: the stored token and the organisation stored as the
// integration's user identifier, both exactly as stored.
struct CopilotAccess {
  credentials::BearerTokenAuthentication auth_scheme;
  std::string organization;
};

// The plugin has no settings.
using RouteDeps = common::RouteDeps<CopilotAccess, std::monostate>;

// Request model for adding users to Copilot subscription. The names go to
// GitHub as given: any count, order, duplicates and empty names included.
struct AddUserRequest : handler::BaseRequestModel {
  std::vector<std::string> selected_usernames;

  static const record::RecordType& record_type();
};

// Request model for removing users from Copilot subscription, the same way.
struct RemoveUserRequest : handler::BaseRequestModel {
  std::vector<std::string> selected_usernames;

  static const record::RecordType& record_type();
};

// Request model for getting Copilot seat information. An absent value stays
// out of the GitHub query, so GitHub's own paging applies (30 a page); no
// range is imposed here.
struct SeatInfoRequest : handler::BaseRequestModel {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;

  static const record::RecordType& record_type();
};

// Registers POST "/add_user", POST "/remove_user" and POST "/get_seat_info", in this order.
void add_copilot_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::github_copilot_analytics::routes
