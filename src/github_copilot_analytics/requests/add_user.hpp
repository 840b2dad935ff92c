#pragma once
// The body of POST "/add_user".

#include "handler/model.hpp"

#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::github_copilot_analytics::requests {

// Request model for adding users to Copilot subscription. The names go to
// GitHub as given: any count, order, duplicates and empty names included.
struct AddUserRequest : handler::BaseRequestModel {
  std::vector<std::string> selected_usernames;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github_copilot_analytics::requests
