// The body of POST "/execute_code": what is accepted and what is refused.

#include "code_interpreter/routes/execute_code.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::code_interpreter::routes {
namespace {

TEST(ExecuteCodeRequest, BoundsDirectoriesAndDefaults) {
  struct Case {
    const char* body;
    bool accepted;
  };
  const Case cases[] = {
      {R"j({"code": "print(1)"})j", true},
      {R"j({"code": ""})j", false},
      {R"j({})j", false},
      {R"j({"code": "1", "timeout": 0})j", false},
      {R"j({"code": "1", "timeout": 1})j", true},
      {R"j({"code": "1", "timeout": 300})j", true},
      {R"j({"code": "1", "timeout": 301})j", false},
      {R"j({"code": "1", "timeout": 2.5})j", false},
      {R"j({"code": "1", "output_dirs": ["/"]})j", false},
      {R"j({"code": "1", "output_dirs": ["out", ""]})j", false},
      {R"j({"code": "1", "output_dirs": ["//"]})j", true},
      {R"j({"code": "1", "output_dirs": ["./out"]})j", true},
      {R"j({"code": "1", "output_dirs": []})j", true},
      {R"j({"code": "1", "output_dirs": null})j", true},
      {R"j({"code": "1", "output_dirs": ["out/../.."]})j", false},
      {R"j({"code": "1", "output_dirs": ["/home/user/.."]})j", false},
      {R"j({"code": "1", "data_source": [{"a": 1}]})j", true},
      {R"j({"code": "1", "data_source": "rows"})j", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.accepted) {
      EXPECT_NO_THROW((void)record::from_json<ExecuteCodeRequest>(json::parse(c.body)));
    } else {
      EXPECT_THROW((void)record::from_json<ExecuteCodeRequest>(json::parse(c.body)), record::ValidationError);
    }
  }
  auto request = record::from_json<ExecuteCodeRequest>(json::parse(R"j({"code": "print(1)"})j"));
  EXPECT_EQ(request.timeout, 30);
  EXPECT_FALSE(request.data_source.has_value());
  EXPECT_FALSE(request.additional_packages.has_value());
  EXPECT_FALSE(request.output_dirs.has_value());
}

TEST(ExecuteCodeRequest, RootDirectoryMessage) {
  try {
    (void)record::from_json<ExecuteCodeRequest>(json::parse(R"j({"code": "1", "output_dirs": ["/"]})j"));
    FAIL();
  } catch (const record::ValidationError& error) {
    EXPECT_NE(json::dump(error.errors_json()).find("output_dirs can't be the root ('/') or empty ('')"), std::string::npos)
        << json::dump(error.errors_json());
  }
}

}  // namespace
}  // namespace vesk::code_interpreter::routes
