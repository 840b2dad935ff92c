#include "github/responses/issue.hpp"

#include "record/typed_record.hpp"

namespace vesk::github {

using record::Record;

const record::RecordType& Label::record_type() {
  static const auto type = Record<Label>("Label")
                               .field(&Label::id, "id")
                               .field(&Label::node_id, "node_id")
                               .field(&Label::url, "url")
                               .field(&Label::name, "name")
                               .field(&Label::color, "color")
                               .field(&Label::default_, "default")
                               .field(&Label::description, "description", {.default_value = nullptr})
                               .build();
  return *type;
}

Label Label::from_dict(const json::Value& data) { return record::from_json<Label>(data); }

const record::RecordType& PullRequest::record_type() {
  static const auto type = Record<PullRequest>("PullRequest")
                               .field(&PullRequest::url, "url")
                               .field(&PullRequest::html_url, "html_url")
                               .field(&PullRequest::diff_url, "diff_url")
                               .field(&PullRequest::patch_url, "patch_url")
                               .build();
  return *type;
}

PullRequest PullRequest::from_dict(const json::Value& data) { return record::from_json<PullRequest>(data); }

const record::RecordType& Milestone::record_type() {
  static const auto type = Record<Milestone>("Milestone")
                               .field(&Milestone::id, "id")
                               .field(&Milestone::node_id, "node_id")
                               .field(&Milestone::number, "number")
                               .field(&Milestone::state, "state")
                               .field(&Milestone::title, "title")
                               .field(&Milestone::open_issues, "open_issues")
                               .field(&Milestone::closed_issues, "closed_issues")
                               .field(&Milestone::created_at, "created_at", timestamp_field())
                               .field(&Milestone::updated_at, "updated_at", timestamp_field())
                               .field(&Milestone::url, "url")
                               .field(&Milestone::html_url, "html_url")
                               .field(&Milestone::labels_url, "labels_url")
                               .field(&Milestone::description, "description", {.default_value = nullptr})
                               .field(&Milestone::creator, "creator", {.default_value = nullptr})
                               .field(&Milestone::closed_at, "closed_at", timestamp_field({.default_value = nullptr}))
                               .field(&Milestone::due_on, "due_on", timestamp_field({.default_value = nullptr}))
                               .build();
  return *type;
}

std::optional<Milestone> Milestone::from_dict(const json::Value& data) {
  if (data.is_null()) return std::nullopt;
  return record::from_json<Milestone>(data);
}

const record::RecordType& LicenseSimple::record_type() {
  static const auto type = Record<LicenseSimple>("LicenseSimple")
                               .field(&LicenseSimple::key, "key")
                               .field(&LicenseSimple::name, "name")
                               .field(&LicenseSimple::node_id, "node_id")
                               .field(&LicenseSimple::url, "url", {.default_value = nullptr})
                               .field(&LicenseSimple::spdx_id, "spdx_id", {.default_value = nullptr})
                               .field(&LicenseSimple::html_url, "html_url", {.default_value = nullptr})
                               .build();
  return *type;
}

const record::RecordType& Repository::record_type() {
  static const auto type = Record<Repository>("Repository")
                               .field(&Repository::id, "id")
                               .field(&Repository::node_id, "node_id")
                               .field(&Repository::name, "name")
                               .field(&Repository::full_name, "full_name")
                               .field(&Repository::owner, "owner")
                               .field(&Repository::private_, "private")
                               .field(&Repository::html_url, "html_url")
                               .field(&Repository::fork, "fork")
                               .field(&Repository::url, "url")
                               .field(&Repository::archive_url, "archive_url")
                               .field(&Repository::assignees_url, "assignees_url")
                               .field(&Repository::blobs_url, "blobs_url")
                               .field(&Repository::branches_url, "branches_url")
                               .field(&Repository::collaborators_url, "collaborators_url")
                               .field(&Repository::comments_url, "comments_url")
                               .field(&Repository::commits_url, "commits_url")
                               .field(&Repository::compare_url, "compare_url")
                               .field(&Repository::contents_url, "contents_url")
                               .field(&Repository::contributors_url, "contributors_url")
                               .field(&Repository::deployments_url, "deployments_url")
                               .field(&Repository::downloads_url, "downloads_url")
                               .field(&Repository::events_url, "events_url")
                               .field(&Repository::forks, "forks")
                               .field(&Repository::description, "description", {.default_value = nullptr})
                               .field(&Repository::license, "license", {.default_value = nullptr})
                               .field(&Repository::permissions, "permissions", {.default_value = nullptr})
                               .build();
  return *type;
}

const record::RecordType& Issue::record_type() {
  static const auto type = Record<Issue>("Issue")
                               .field(&Issue::id, "id")
                               .field(&Issue::node_id, "node_id")
                               .field(&Issue::number, "number")
                               .field(&Issue::state, "state")
                               .field(&Issue::title, "title")
                               .field(&Issue::locked, "locked")
                               .field(&Issue::comments, "comments")
                               .field(&Issue::created_at, "created_at", timestamp_field())
                               .field(&Issue::updated_at, "updated_at", timestamp_field())
                               .field(&Issue::author_association, "author_association")
                               .field(&Issue::url, "url")
                               .field(&Issue::repository_url, "repository_url")
                               .field(&Issue::labels_url, "labels_url")
                               .field(&Issue::comments_url, "comments_url")
                               .field(&Issue::events_url, "events_url")
                               .field(&Issue::html_url, "html_url")
                               .field(&Issue::labels, "labels")
                               .field(&Issue::body, "body", {.default_value = nullptr})
                               .field(&Issue::user, "user", {.default_value = nullptr})
                               .field(&Issue::assignee, "assignee", {.default_value = nullptr})
                               .field(&Issue::assignees, "assignees", {.default_value = nullptr})
                               .field(&Issue::milestone, "milestone", {.default_value = nullptr})
                               .field(&Issue::active_lock_reason, "active_lock_reason", {.default_value = nullptr})
                               .field(&Issue::pull_request, "pull_request", {.default_value = nullptr})
                               .field(&Issue::closed_at, "closed_at", timestamp_field({.default_value = nullptr}))
                               .field(&Issue::closed_by, "closed_by", {.default_value = nullptr})
                               .field(&Issue::state_reason, "state_reason", {.default_value = nullptr})
                               .field(&Issue::body_html, "body_html", {.default_value = nullptr})
                               .field(&Issue::body_text, "body_text", {.default_value = nullptr})
                               .field(&Issue::timeline_url, "timeline_url", {.default_value = nullptr})
                               .field(&Issue::repository, "repository", {.default_value = nullptr})
                               .field(&Issue::draft, "draft", {.default_value = nullptr})
                               .build();
  return *type;
}

std::optional<Issue> Issue::from_dict(const json::Value& data) {
  if (data.is_null()) return std::nullopt;
  return record::from_json<Issue>(data);
}

}  // namespace vesk::github
