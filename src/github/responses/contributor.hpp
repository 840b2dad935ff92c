#pragma once
// GitHub's contributor statistics: per contributor the account, the total and
// the activity week by week.

#include "github/responses/user.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::github {

struct ContributorWeek {
  std::int64_t w = 0;  // start of the week, Unix seconds
  std::int64_t a = 0;  // lines added
  std::int64_t d = 0;  // lines deleted
  std::int64_t c = 0;  // commits
  static const record::RecordType& record_type();
  [[nodiscard]] static ContributorWeek from_dict(const json::Value& data);
};

struct Contributor {
  std::optional<SimpleUser> author;
  std::int64_t total = 0;
  std::vector<ContributorWeek> weeks;
  static const record::RecordType& record_type();
  // An author that is null or {} (an account GitHub no longer knows) is absent.
  [[nodiscard]] static Contributor from_dict(const json::Value& data);
};

}  // namespace vesk::github
