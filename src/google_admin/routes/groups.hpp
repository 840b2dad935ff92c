#pragma once
// Google Admin Groups Route: POST "/list_groups", the Workspace groups of one
// user, a page at a time.

#include "google/route_deps.hpp"
#include "handler/model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::handler {
class Router;
}

namespace vesk::google_admin::routes {

// List groups request model. `email` may be any text (Google judges it);
// `cursor` is the forwards_cursor of the previous page.
struct ListGroupsRequest : handler::BaseRequestModel {
  std::string email;
  std::optional<std::string> cursor;

  static const record::RecordType& record_type();
};

// Google Admin SDK Group Response: the Directory API's group resource with
// snake_case member names. It documents the answer schema; the items
// themselves are passed on as Google sends them.
struct Group {
  std::string id;
  std::string email;
  std::string name;
  std::string description;
  bool admin_created = false;
  std::string direct_members_count;
  std::string kind;
  std::string etag;
  std::vector<std::string> aliases;
  std::vector<std::string> non_editable_aliases;

  static const record::RecordType& record_type();
};

void add_groups_routes(handler::Router& router, const google::RouteDeps& deps);

}  // namespace vesk::google_admin::routes
