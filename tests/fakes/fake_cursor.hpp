#pragma once
// A loopback stand-in for the Cursor admin API, answering under its real
// address (remap kHost to it). Like the real service it takes the team's API
// key by HTTP Basic authentication (the key as user name, empty password) and
// JSON bodies only:
//
//   POST /teams/daily-usage-data  {"startDate", "endDate"}: epoch milliseconds,
//                                 integers, start not after end
//                                 -> {"data": [rows of the period], "period"}
//   POST /teams/spend             {"searchTerm", "sortBy" (amount|date|user),
//                                 "sortDirection" (asc|desc), "page" (>= 1),
//                                 "pageSize" (>= 1)}, each optional
//                                 -> {"teamMemberSpend", "subscriptionCycleStart",
//                                     "totalMembers", "totalPages"}
//
// A wrong or missing key is 401, a body it cannot use 400, every other path or
// method 404.

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::fakes {

class FakeCursor {
 public:
  static constexpr const char* kHost = "api.cursor.com";
  static constexpr std::int64_t kDefaultPageSize = 50;

  explicit FakeCursor(std::string api_key);

  [[nodiscard]] FakeServer& server() noexcept { return server_; }
  // "api.cursor.com=<this server>"
  [[nodiscard]] std::string remap_entry() const { return server_.remap_entry(kHost); }

  // One day of one member's usage; `row` must hold "date" (epoch ms).
  void add_usage_row(json::Object row);
  // One member's spending this cycle.
  void add_member_spend(std::string name, std::string email, std::int64_t spend_cents);

 private:
  struct Member {
    std::string name;
    std::string email;
    std::int64_t spend_cents = 0;
    std::size_t order = 0;  // "date" sorts by when the spending was recorded
  };

  Handler guarded(Reply (FakeCursor::*member)(const json::Object& body));
  Reply daily_usage(const json::Object& body);
  Reply team_spend(const json::Object& body);

  std::string api_key_;
  mutable std::mutex mutex_;
  std::vector<json::Object> usage_rows_;
  std::vector<Member> members_;
  FakeServer server_;  // last: its handlers use the members above
};

}  // namespace vesk::fakes
