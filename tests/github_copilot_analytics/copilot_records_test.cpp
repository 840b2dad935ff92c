// The three Copilot request records.

#include "github_copilot_analytics/routes/copilot.hpp"

#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::github_copilot_analytics::routes {
namespace {

TEST(CopilotRequests, NameListsPassAsGivenAndMustBeListsOfText) {
  const auto add = record::from_json<AddUserRequest>(json::parse(R"({"selected_usernames": ["b", "", "b"]})"));
  EXPECT_EQ(add.selected_usernames, (std::vector<std::string>{"b", "", "b"}));
  EXPECT_TRUE(record::from_json<RemoveUserRequest>(json::parse(R"({"selected_usernames": []})"))
                  .selected_usernames.empty());

  for (const auto* type : {&AddUserRequest::record_type(), &RemoveUserRequest::record_type()}) {
    for (const char* body : {"{}", R"({"selected_usernames": "ana"})", R"({"selected_usernames": [1]})",
                             R"({"selected_usernames": null})"}) {
      SCOPED_TRACE(type->name() + " " + body);
      EXPECT_THROW((void)record::validate(*type, json::parse(body)), record::ValidationError);
    }
  }
}

TEST(CopilotRequests, SeatPagingIsOptionalWithoutRangeOrDefault) {
  const auto empty = record::from_json<SeatInfoRequest>(json::Object{});
  EXPECT_FALSE(empty.page.has_value());
  EXPECT_FALSE(empty.per_page.has_value());
  const auto odd = record::from_json<SeatInfoRequest>(json::parse(R"({"page": 0, "per_page": -1})"));
  EXPECT_EQ(odd.page, 0);
  EXPECT_EQ(odd.per_page, -1);
  EXPECT_THROW((void)record::validate(SeatInfoRequest::record_type(), json::parse(R"({"per_page": "thirty"})")),
               record::ValidationError);
}

}  // namespace
}  // namespace vesk::github_copilot_analytics::routes
