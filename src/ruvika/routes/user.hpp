#pragma once
// POST "/userinfo": the signed-in HR user's own record, as the HR service
// answers GET "/users/me" (members that are no field are dropped).

#include "ruvika/route_deps.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::handler {
class Router;
}
namespace vesk::record {
class RecordType;
}

namespace vesk::ruvika::routes {

// Ruvika employee response.
struct Employee {
  std::string id;
  std::string name;

  static const record::RecordType& record_type();
};

// Ruvika role response.
struct Role {
  std::string id;
  std::string name;
  bool active = false;

  static const record::RecordType& record_type();
};

// Ruvika user response.
struct UserInfo {
  std::string id;
  std::string email;
  std::string username;
  std::optional<Employee> employee;
  std::vector<Role> roles;

  static const record::RecordType& record_type();
};


void add_user_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::ruvika::routes
