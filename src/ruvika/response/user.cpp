#include "ruvika/response/user.hpp"

#include "record/typed_record.hpp"

namespace vesk::ruvika::response {

const record::RecordType& Employee::record_type() {
  static const auto type = record::Record<Employee>("Employee")
                               .description("Ruvika employee response.")
                               .field(&Employee::id, "id", {.description = "The ID of the employee."})
                               .field(&Employee::name, "name", {.description = "The name of the employee."})
                               .build();
  return *type;
}

const record::RecordType& Role::record_type() {
  static const auto type = record::Record<Role>("Role")
                               .description("Ruvika role response.")
                               .field(&Role::id, "id", {.description = "The ID of the role."})
                               .field(&Role::name, "name", {.description = "The name of the role."})
                               .field(&Role::active, "active", {.description = "Whether the role is active."})
                               .build();
  return *type;
}

const record::RecordType& UserInfo::record_type() {
  static const auto type =
      record::Record<UserInfo>("UserInfo")
          .description("Ruvika user response.")
          .field(&UserInfo::id, "id", {.description = "The ID of the user."})
          .field(&UserInfo::email, "email", {.description = "The email of the user."})
          .field(&UserInfo::username, "username", {.description = "The name of the user."})
          .field(&UserInfo::employee, "employee",
                 {.default_value = nullptr, .description = "The employee of the user."})
          .field(&UserInfo::roles, "roles", {.description = "The role of the user."})
          .build();
  return *type;
}

}  // namespace vesk::ruvika::response
