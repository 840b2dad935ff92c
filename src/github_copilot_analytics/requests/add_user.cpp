#include "github_copilot_analytics/requests/add_user.hpp"

#include "record/typed_record.hpp"

namespace vesk::github_copilot_analytics::requests {

const record::RecordType& AddUserRequest::record_type() {
  static const auto type =
      record::Record<AddUserRequest>("AddUserRequest")
          .description("Request model for adding users to Copilot subscription.")
          .base<handler::BaseRequestModel>()
          .field(&AddUserRequest::selected_usernames, "selected_usernames",
                 {.description = "Array of GitHub usernames to add to Copilot subscription"})
          .build();
  return *type;
}

}  // namespace vesk::github_copilot_analytics::requests
