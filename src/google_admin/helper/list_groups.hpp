#pragma once
// Turns a ListGroupsRequest into one Directory API groups list call.

#include "json/json.hpp"

namespace vesk::google_admin {
namespace requests {
struct ListGroupsRequest;
}
namespace services {
class GoogleAdminGroupsService;
}
}  // namespace vesk::google_admin

namespace vesk::google_admin::helper {

// The page size asked of the Directory API on every call.
inline constexpr int MAX_RESULTS = 200;

// {"userKey": email, "maxResults": 200, "pageToken": cursor (dropped when
// absent)}; Google's answer unchanged.
[[nodiscard]] json::Value list_groups(const requests::ListGroupsRequest& request,
                                      const services::GoogleAdminGroupsService& groups_service);

}  // namespace vesk::google_admin::helper
