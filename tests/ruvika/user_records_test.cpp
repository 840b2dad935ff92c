// The user-info records built from the HR service's answer.

#include "record/errors.hpp"
#include "record/typed_record.hpp"
#include "ruvika/routes/user.hpp"

#include <gtest/gtest.h>

namespace vesk::ruvika::routes {
namespace {

TEST(UserInfoRecordTest, BuildsFromTheAnswerDroppingUnknownMembers) {
  struct Case {
    const char* answer;
    const char* written;  // empty: refused
  };
  const Case cases[] = {
      {R"({"id": "u", "email": "e", "username": "n", "x": 1,
           "employee": {"id": "e1", "name": "Ada", "grade": 3},
           "roles": [{"id": "r", "name": "admin", "active": true, "scope": "all"}]})",
       R"({"id":"u","email":"e","username":"n","employee":{"id":"e1","name":"Ada"},)"
       R"("roles":[{"id":"r","name":"admin","active":true}]})"},
      {R"({"id": "u", "email": "e", "username": "n", "roles": []})",
       R"({"id":"u","email":"e","username":"n","employee":null,"roles":[]})"},
      {R"({"id": "u", "email": "e", "username": "n", "employee": null, "roles": []})",
       R"({"id":"u","email":"e","username":"n","employee":null,"roles":[]})"},
      {R"({"id": "u", "email": "e", "username": "n"})", ""},
      {R"({"id": "u", "email": "e", "username": "n", "roles": [{"id": "r", "name": "admin"}]})", ""},
      {R"({"id": "u", "email": "e", "username": "n", "employee": {"id": "e1"}, "roles": []})", ""},
      {R"({"ID": "u", "email": "e", "username": "n", "roles": []})", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    if (*c.written == '\0') {
      EXPECT_THROW((void)record::from_json<UserInfo>(json::parse(c.answer)), record::ValidationError);
    } else {
      EXPECT_EQ(json::dump(record::to_json(record::from_json<UserInfo>(json::parse(c.answer)))), c.written);
    }
  }
}

}  // namespace
}  // namespace vesk::ruvika::routes
