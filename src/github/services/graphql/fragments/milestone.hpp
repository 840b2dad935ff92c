#pragma once
// A milestone as the full issue fragment selects it.

#include "github/services/graphql/fragments/base.hpp"
#include "github/utils/date_time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

extern const std::string_view MILESTONE_FRAGMENT;

struct GQLMilestone {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  // GitHub documents the description as nullable; a milestone without one must
  // not fail the issue that carries it.
  std::optional<std::string> description;
  bool closed = false;
  std::string state;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  std::optional<DateTime> closed_at;
  std::optional<DateTime> due_on;

  static const record::RecordType& record_type();
  [[nodiscard]] static json::Object mapping(const json::Value& data);
  [[nodiscard]] static std::optional<GQLMilestone> from_dict(const json::Value& data) {
    return gql_from_dict<GQLMilestone>(data);
  }
};

}  // namespace vesk::github
