#include "google_admin/helper/list_groups.hpp"

#include "google_admin/requests/groups.hpp"
#include "google_admin/services/groups.hpp"

namespace vesk::google_admin::helper {

json::Value list_groups(const requests::ListGroupsRequest& request,
                        const services::GoogleAdminGroupsService& groups_service) {
  json::Object params;
  params["userKey"] = request.email;
  params["maxResults"] = MAX_RESULTS;
  params["pageToken"] = request.cursor ? json::Value(*request.cursor) : json::Value(nullptr);
  return groups_service.list_groups(params);
}

}  // namespace vesk::google_admin::helper
