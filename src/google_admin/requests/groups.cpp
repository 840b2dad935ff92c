#include "google_admin/requests/groups.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_admin::requests {

const record::RecordType& ListGroupsRequest::record_type() {
  static const auto type =
      record::Record<ListGroupsRequest>("ListGroupsRequest")
          .description("List groups request model.")
          .base<handler::BaseRequestModel>()
          .field(&ListGroupsRequest::email, "email", {.description = "Email of the user to list groups for"})
          .field(&ListGroupsRequest::cursor, "cursor", {.default_value = nullptr, .description = "Cursor for pagination"})
          .build();
  return *type;
}

}  // namespace vesk::google_admin::requests
