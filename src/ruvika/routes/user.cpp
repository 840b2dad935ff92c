#include "ruvika/routes/user.hpp"

#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/typed_record.hpp"
#include "record/errors.hpp"
#include "ruvika/errors.hpp"
#include "ruvika/services/user.hpp"

namespace vesk::ruvika::routes {
namespace {

constexpr const char* kUserinfoDoc =
    "Get user information from Ruvika.\n\n"
    "Args:\n"
    "    http_headers: The HTTP headers object.\n\n"
    "Returns:\n"
    "    UserInfo: User information from Ruvika API";

}  // namespace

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

void add_user_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/userinfo")(handler::make_route(
      "userinfo", kUserinfoDoc,
      [deps](const handler::ExposedDefaultHeaders& http_headers) {
        const services::RuvikaUserInfoService service(deps.credentials_for(http_headers), deps.settings.settings,
                                                      *deps.settings.store, deps.http, *deps.settings.refresher);
        const json::Value answer = service.get_user_info();
        try {
          return record::from_json<UserInfo>(answer);
        } catch (const record::ValidationError& error) {
          // The service's answer is at fault, not the caller's request.
          throw RuvikaRequestError(std::string("Ruvika API answered a user record that does not fit: ") +
                                   error.what());
        }
      },
      {handler::param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::ruvika::routes
