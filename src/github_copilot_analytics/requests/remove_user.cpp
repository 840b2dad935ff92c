#include "github_copilot_analytics/requests/remove_user.hpp"

#include "record/typed_record.hpp"

namespace vesk::github_copilot_analytics::requests {

const record::RecordType& RemoveUserRequest::record_type() {
  static const auto type =
      record::Record<RemoveUserRequest>("RemoveUserRequest")
          .description("Request model for removing users from Copilot subscription.")
          .base<handler::BaseRequestModel>()
          .field(&RemoveUserRequest::selected_usernames, "selected_usernames",
                 {.description = "Array of GitHub usernames to remove from Copilot subscription"})
          .build();
  return *type;
}

}  // namespace vesk::github_copilot_analytics::requests
