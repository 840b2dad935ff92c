#include "github/services/graphql/fragments/milestone.hpp"

namespace vesk::github {

const std::string_view MILESTONE_FRAGMENT = R"(
    fragment MilestoneFragment on Milestone {
        id
        number
        title
        description
        closed
        state
        createdAt
        updatedAt
        closedAt
        dueOn
    }
)";

const record::RecordType& GQLMilestone::record_type() {
  using T = GQLMilestone;
  static const auto type =
      record::Record<T>("GQLMilestone")
          .description("Milestone model.")
          .field(&T::id, "id", {.description = "The ID of the milestone"})
          .field(&T::number, "number", {.description = "The number of the milestone"})
          .field(&T::title, "title", {.description = "The title of the milestone"})
          .field(&T::description, "description",
                 {.default_value = nullptr, .description = "The description of the milestone"})
          .field(&T::closed, "closed", {.description = "Whether the milestone is closed"})
          .field(&T::state, "state", {.description = "The state of the milestone"})
          .field(&T::created_at, "created_at",
                 timestamp_field({.default_value = nullptr, .description = "The date and time the milestone was created"}))
          .field(&T::updated_at, "updated_at",
                 timestamp_field({.default_value = nullptr, .description = "The date and time the milestone was updated"}))
          .field(&T::closed_at, "closed_at",
                 timestamp_field({.default_value = nullptr, .description = "The date and time the milestone was closed"}))
          .field(&T::due_on, "due_on",
                 timestamp_field({.default_value = nullptr, .description = "The date and time the milestone is due"}))
          .build();
  return *type;
}

json::Object GQLMilestone::mapping(const json::Value& data) {
  json::Object out;
  for (const char* key : {"id", "number", "title", "description", "closed", "state"}) out[key] = member_or(data, key);
  put_timestamps(out, data,
                 {{"createdAt", "created_at"}, {"updatedAt", "updated_at"}, {"closedAt", "closed_at"}, {"dueOn", "due_on"}});
  return out;
}

}  // namespace vesk::github
