#include "github/services/graphql/issue_filter.hpp"

#include "record/typed_record.hpp"

namespace vesk::github {

const record::EnumSpec<GQLIssueState>& describe_enum(GQLIssueState) {
  static const record::EnumSpec<GQLIssueState> spec(
      "GQLIssueState", {{GQLIssueState::OPEN, "OPEN"}, {GQLIssueState::CLOSED, "CLOSED"}}, "Issue state enum.");
  return spec;
}

const record::EnumSpec<GQLPullRequestState>& describe_enum(GQLPullRequestState) {
  static const record::EnumSpec<GQLPullRequestState> spec("GQLPullRequestState",
                                                          {{GQLPullRequestState::OPEN, "OPEN"},
                                                           {GQLPullRequestState::CLOSED, "CLOSED"},
                                                           {GQLPullRequestState::MERGED, "MERGED"}});
  return spec;
}

const record::RecordType& GQLIssueFilter::record_type() {
  using R = GQLIssueFilter;
  using record::defaults_to_null;
  static const auto type = record::Record<R>("GQLIssueFilter")
                               .description("Issue filter model.")
                               .field(&R::assignee, "assignee", defaults_to_null("Filter by assignee"))
                               .field(&R::created_by, "created_by", defaults_to_null("Filter by created by"))
                               .field(&R::mentioned, "mentioned", defaults_to_null("Filter by mentioned"))
                               .field(&R::labels, "labels", defaults_to_null("Filter by labels"))
                               .field(&R::milestone, "milestone", defaults_to_null("Filter by milestone"))
                               .field(&R::milestone_number, "milestone_number",
                                      defaults_to_null("Filter by milestone number"))
                               .field(&R::since, "since", defaults_to_null("Filter by since (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"))
                               .field(&R::states, "states", defaults_to_null("Filter by states"))
                               .build();
  return *type;
}

json::Object GQLIssueFilter::to_dict() const {
  json::Object out;
  const auto put = [&out](const char* name, const auto& value) {
    if (value) out[name] = record::to_json(*value);
  };
  put("assignee", assignee);
  put("createdBy", created_by);
  put("mentioned", mentioned);
  put("labels", labels);
  put("milestone", milestone);
  put("milestoneNumber", milestone_number);
  put("since", since);
  put("states", states);
  return out;
}

}  // namespace vesk::github
