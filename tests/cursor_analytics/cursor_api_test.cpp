// The Cursor API service against the fake admin API: what each call sends, and
// how refusals and unusable answers come back.

#include "cursor_analytics/services/cursor_api.hpp"

#include "cursor_analytics/credentials/basic_auth.hpp"
#include "cursor_analytics/constants.hpp"
#include "fakes/fake_cursor.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/json_call.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vesk::cursor_analytics::services {
namespace {

constexpr const char* kKey = "key_team_1";
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kJan1 = 1609459200000;

class CursorApiTest : public ::testing::Test {
 protected:
  CursorApiTest()
      : cursor_(kKey),
        http_(http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", cursor_.remap_entry()}}, false))),
        credential_(kKey) {
    cursor_.add_usage_row(json::Object{{"date", kJan1}, {"email", "ana@example.com"}, {"totalLinesAdded", 120}});
    cursor_.add_usage_row(json::Object{{"date", kJan1 + 3 * kDay}, {"email", "ana@example.com"}});
    cursor_.add_member_spend("Ana", "ana@example.com", 1200);
    cursor_.add_member_spend("Bo", "bo@example.com", 300);
    cursor_.add_member_spend("Cy", "cy@other.org", 4500);
  }

  [[nodiscard]] CursorApiService service(std::string url = std::string(DEFAULT_API_URL)) const {
    return CursorApiService(credential_, std::move(url), *http_);
  }
  [[nodiscard]] fakes::RecordedRequest last_request() { return cursor_.server().requests().back(); }

  fakes::FakeCursor cursor_;
  std::shared_ptr<http::Client> http_;
  credentials::BasicAuthAuthentication credential_;
};

TEST_F(CursorApiTest, DailyUsageSendsBothDatesInOrderAndAnswersTheBodyUnread) {
  const json::Value answer = service().get_daily_usage_data(kJan1, kJan1 + kDay);
  EXPECT_EQ(answer, json::parse(R"({"data": [{"date": 1609459200000, "email": "ana@example.com",
                                              "totalLinesAdded": 120}],
                                    "period": {"startDate": 1609459200000, "endDate": 1609545600000}})"));
  const auto request = last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/teams/daily-usage-data");
  EXPECT_EQ(request.body, R"({"startDate":1609459200000,"endDate":1609545600000})");
  EXPECT_EQ(request.header("Authorization"), "Basic a2V5X3RlYW1fMTo=");
}

TEST_F(CursorApiTest, SpendSendsOnlyThePresentMembersInTheirOrder) {
  struct Case {
    const char* name;
    TeamSpendQuery query;
    const char* body;
  };
  const Case kCases[]{
      {"nothing", {}, "{}"},
      {"everything",
       {.search_term = "example", .sort_by = "amount", .sort_direction = "asc", .page = 2, .page_size = 1},
       R"({"searchTerm":"example","sortBy":"amount","sortDirection":"asc","page":2,"pageSize":1})"},
      {"empty text kept", {.search_term = "", .page_size = 10}, R"({"searchTerm":"","pageSize":10})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    (void)service().get_team_spend(c.query);
    EXPECT_EQ(last_request().target, "/teams/spend");
    EXPECT_EQ(last_request().body, c.body);
  }
  // The fake applied them: members matching "example", by amount ascending, page 2 of size 1.
  const json::Value answer = service().get_team_spend(
      {.search_term = "example", .sort_by = "amount", .sort_direction = "asc", .page = 2, .page_size = 1});
  EXPECT_EQ(answer.at("teamMemberSpend"),
            json::parse(R"([{"name": "Ana", "email": "ana@example.com", "spendCents": 1200}])"));
  EXPECT_EQ(answer.at("totalPages"), 2);
}

TEST_F(CursorApiTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  for (const char* url : {"https://api.cursor.com", "https://api.cursor.com/", "https://api.cursor.com///"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(service(url).api_url(), "https://api.cursor.com");
    (void)service(url).get_team_spend({});
    EXPECT_EQ(last_request().target, "/teams/spend");
  }
}

TEST_F(CursorApiTest, RefusalsAndUnusableAnswersAreTypedErrors) {
  // The API's own refusal of a page below 1: its status and message.
  try {
    (void)service().get_team_spend({.page = 0});
    ADD_FAILURE() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_STREQ(e.what(), "Cursor API answered 400 to POST /teams/spend: page and pageSize must be at least 1");
  }
  // A key the API does not know.
  const credentials::BasicAuthAuthentication wrong("key_other");
  try {
    (void)CursorApiService(wrong, std::string(DEFAULT_API_URL), *http_).get_daily_usage_data(kJan1, kJan1);
    ADD_FAILURE() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.upstream_status(), 401);
    EXPECT_EQ(std::string(e.what()).find("key_other"), std::string::npos);
  }
  // A success without a JSON body.
  cursor_.server().on("POST", "/teams/spend", fakes::Reply::text("", 200));
  try {
    (void)service().get_team_spend({});
    ADD_FAILURE() << "no error";
  } catch (const http::ServiceError& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_EQ(e.upstream_status(), 200);
  }
}

}  // namespace
}  // namespace vesk::cursor_analytics::services
