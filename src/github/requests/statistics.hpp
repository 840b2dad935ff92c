#pragma once
// Body of the contribution statistics of users or of an organisation's members.

#include "github/services/graphql/fragment_types.hpp"
#include "handler/model.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::github::requests {

// username keeps the form sent: one login, or a list of them. Dates are free
// text; the statistics route fills in the week up to today.
struct StatisticsRequest : handler::BaseRequestModel {
  std::optional<std::string> organization;
  std::optional<std::variant<std::string, std::vector<std::string>>> username;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::vector<FragmentTypes>> statistics = all_fragment_types();
  std::optional<bool> exclude_breakdown = false;
  std::optional<bool> exclude_detailed_breakdown = true;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github::requests
