#pragma once
// The body of POST "/list_groups".

#include "handler/model.hpp"

#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_admin::requests {

// List groups request model. `email` may be any text (Google judges it);
// `cursor` is the forwards_cursor of the previous page.
struct ListGroupsRequest : handler::BaseRequestModel {
  std::string email;
  std::optional<std::string> cursor;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_admin::requests
