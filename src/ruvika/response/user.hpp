#pragma once
// The HR service's answer about the signed-in user (GET "/users/me").

#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::ruvika::response {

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

}  // namespace vesk::ruvika::response
