#pragma once
// The values callers name in the cross-repository searches: states, orderings and
// the fields an answer may keep, for issues, pull requests and the commits of pull
// requests. The request records validate against them and the search tasks read
// them, so both sides agree on one spelling.

#include "record/enum_spec.hpp"

#include <vector>

namespace vesk::github {

enum class IssueState { OPEN, CLOSED, ALL };
enum class IssueOrderBy { CREATED, UPDATED, COMMENTS };
enum class IssueFields {
  REPOSITORY,
  NUMBER,
  TITLE,
  CREATOR,
  BODY,
  STATE,
  URL,
  LABELS,
  MILESTONE,
  COMMENTS,
  ASSIGNEE,
  ASSIGNEES,
  CREATED_AT,
  UPDATED_AT,
  PROJECT_DETAILS,
};

enum class PrState { OPEN, CLOSED, ALL };
enum class PrOrderBy { CREATED, UPDATED, POPULARITY, LONG_RUNNING };
enum class PullRequestFields {
  REPOSITORY,
  NUMBER,
  TITLE,
  AUTHOR,
  BODY,
  STATE,
  DRAFT,
  URL,
  LABELS,
  MILESTONE,
  ASSIGNEE,
  ASSIGNEES,
  CREATED_AT,
  MERGED_AT,
  UPDATED_AT,
  PROJECT_DETAILS,
};

enum class CommitFields { SHA, MESSAGE, AUTHOR_NAME, AUTHOR_EMAIL, AUTHOR_DATE, HTML_URL, REPOSITORY, PR_NUMBER, PR_STATE };

// Lower-case texts ("open", "long-running", "project_details", "author_email", ...).
[[nodiscard]] const record::EnumSpec<IssueState>& describe_enum(IssueState);
[[nodiscard]] const record::EnumSpec<IssueOrderBy>& describe_enum(IssueOrderBy);
[[nodiscard]] const record::EnumSpec<IssueFields>& describe_enum(IssueFields);
[[nodiscard]] const record::EnumSpec<PrState>& describe_enum(PrState);
[[nodiscard]] const record::EnumSpec<PrOrderBy>& describe_enum(PrOrderBy);
[[nodiscard]] const record::EnumSpec<PullRequestFields>& describe_enum(PullRequestFields);
[[nodiscard]] const record::EnumSpec<CommitFields>& describe_enum(CommitFields);

// Every commit field in declaration order: what a commit search keeps when the
// caller names none.
[[nodiscard]] const std::vector<CommitFields>& all_commit_fields();

}  // namespace vesk::github
