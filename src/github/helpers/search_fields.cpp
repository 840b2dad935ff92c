#include "github/helpers/search_fields.hpp"

namespace vesk::github {

const record::EnumSpec<IssueState>& describe_enum(IssueState) {
  static const record::EnumSpec<IssueState> spec(
      "IssueState", {{IssueState::OPEN, "open"}, {IssueState::CLOSED, "closed"}, {IssueState::ALL, "all"}},
      "REST API issue state model.");
  return spec;
}

const record::EnumSpec<IssueOrderBy>& describe_enum(IssueOrderBy) {
  static const record::EnumSpec<IssueOrderBy> spec(
      "IssueOrderBy",
      {{IssueOrderBy::CREATED, "created"}, {IssueOrderBy::UPDATED, "updated"}, {IssueOrderBy::COMMENTS, "comments"}},
      "REST API issue order by model.");
  return spec;
}

const record::EnumSpec<IssueFields>& describe_enum(IssueFields) {
  using F = IssueFields;
  static const record::EnumSpec<IssueFields> spec("IssueFields",
                                                  {{F::REPOSITORY, "repository"},
                                                   {F::NUMBER, "number"},
                                                   {F::TITLE, "title"},
                                                   {F::CREATOR, "creator"},
                                                   {F::BODY, "body"},
                                                   {F::STATE, "state"},
                                                   {F::URL, "url"},
                                                   {F::LABELS, "labels"},
                                                   {F::MILESTONE, "milestone"},
                                                   {F::COMMENTS, "comments"},
                                                   {F::ASSIGNEE, "assignee"},
                                                   {F::ASSIGNEES, "assignees"},
                                                   {F::CREATED_AT, "created_at"},
                                                   {F::UPDATED_AT, "updated_at"},
                                                   {F::PROJECT_DETAILS, "project_details"}},
                                                  "REST API issue fields model.");
  return spec;
}

const record::EnumSpec<PrState>& describe_enum(PrState) {
  static const record::EnumSpec<PrState> spec(
      "PrState", {{PrState::OPEN, "open"}, {PrState::CLOSED, "closed"}, {PrState::ALL, "all"}});
  return spec;
}

const record::EnumSpec<PrOrderBy>& describe_enum(PrOrderBy) {
  static const record::EnumSpec<PrOrderBy> spec("PrOrderBy", {{PrOrderBy::CREATED, "created"},
                                                              {PrOrderBy::UPDATED, "updated"},
                                                              {PrOrderBy::POPULARITY, "popularity"},
                                                              {PrOrderBy::LONG_RUNNING, "long-running"}});
  return spec;
}

const record::EnumSpec<PullRequestFields>& describe_enum(PullRequestFields) {
  using F = PullRequestFields;
  static const record::EnumSpec<PullRequestFields> spec("PullRequestFields",
                                                        {{F::REPOSITORY, "repository"},
                                                         {F::NUMBER, "number"},
                                                         {F::TITLE, "title"},
                                                         {F::AUTHOR, "author"},
                                                         {F::BODY, "body"},
                                                         {F::STATE, "state"},
                                                         {F::DRAFT, "draft"},
                                                         {F::URL, "url"},
                                                         {F::LABELS, "labels"},
                                                         {F::MILESTONE, "milestone"},
                                                         {F::ASSIGNEE, "assignee"},
                                                         {F::ASSIGNEES, "assignees"},
                                                         {F::CREATED_AT, "created_at"},
                                                         {F::MERGED_AT, "merged_at"},
                                                         {F::UPDATED_AT, "updated_at"},
                                                         {F::PROJECT_DETAILS, "project_details"}});
  return spec;
}

const record::EnumSpec<CommitFields>& describe_enum(CommitFields) {
  using F = CommitFields;
  static const record::EnumSpec<CommitFields> spec("CommitFields",
                                                   {{F::SHA, "sha"},
                                                    {F::MESSAGE, "message"},
                                                    {F::AUTHOR_NAME, "author_name"},
                                                    {F::AUTHOR_EMAIL, "author_email"},
                                                    {F::AUTHOR_DATE, "author_date"},
                                                    {F::HTML_URL, "html_url"},
                                                    {F::REPOSITORY, "repository"},
                                                    {F::PR_NUMBER, "pr_number"},
                                                    {F::PR_STATE, "pr_state"}},
                                                   "Commit fields.");
  return spec;
}

const std::vector<CommitFields>& all_commit_fields() {
  using F = CommitFields;
  static const std::vector<CommitFields> fields{F::SHA,         F::MESSAGE,  F::AUTHOR_NAME,
                                                F::AUTHOR_EMAIL, F::AUTHOR_DATE, F::HTML_URL,
                                                F::REPOSITORY,   F::PR_NUMBER,   F::PR_STATE};
  return fields;
}

}  // namespace vesk::github
