#pragma once
// Issues as GitHub's REST answers describe them, with their labels, milestone,
// pull-request reference and repository.

#include "github/responses/user.hpp"
#include "github/utils/date_time.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::github {

struct Label {
  std::int64_t id = 0;
  std::string node_id;
  std::string url;
  std::string name;
  std::string color;
  bool default_ = false;  // "default"
  std::optional<std::string> description;
  static const record::RecordType& record_type();
  [[nodiscard]] static Label from_dict(const json::Value& data);
};

struct PullRequest {
  std::string url;
  std::string html_url;
  std::string diff_url;
  std::string patch_url;
  static const record::RecordType& record_type();
  [[nodiscard]] static PullRequest from_dict(const json::Value& data);
};

struct Milestone {
  std::int64_t id = 0;
  std::string node_id;
  std::int64_t number = 0;
  std::string state;
  std::string title;
  std::int64_t open_issues = 0;
  std::int64_t closed_issues = 0;
  DateTime created_at;
  DateTime updated_at;
  std::string url;
  std::string html_url;
  std::string labels_url;
  std::optional<std::string> description;
  std::optional<SimpleUser> creator;
  std::optional<DateTime> closed_at;
  std::optional<DateTime> due_on;
  static const record::RecordType& record_type();
  // None for null.
  [[nodiscard]] static std::optional<Milestone> from_dict(const json::Value& data);
};

struct LicenseSimple {
  std::string key;
  std::string name;
  std::string node_id;
  std::optional<std::string> url;
  std::optional<std::string> spdx_id;
  std::optional<std::string> html_url;
  static const record::RecordType& record_type();
};

struct Repository {
  std::int64_t id = 0;
  std::string node_id;
  std::string name;
  std::string full_name;
  SimpleUser owner;
  bool private_ = false;  // "private"
  std::string html_url;
  bool fork = false;
  std::string url;
  std::string archive_url;
  std::string assignees_url;
  std::string blobs_url;
  std::string branches_url;
  std::string collaborators_url;
  std::string comments_url;
  std::string commits_url;
  std::string compare_url;
  std::string contents_url;
  std::string contributors_url;
  std::string deployments_url;
  std::string downloads_url;
  std::string events_url;
  std::int64_t forks = 0;
  std::optional<std::string> description;
  std::optional<LicenseSimple> license;
  std::optional<json::Object> permissions;
  static const record::RecordType& record_type();
};

struct Issue {
  std::int64_t id = 0;
  std::string node_id;
  std::int64_t number = 0;
  std::string state;
  std::string title;
  bool locked = false;
  std::int64_t comments = 0;
  DateTime created_at;
  DateTime updated_at;
  std::string author_association;
  std::string url;
  std::string repository_url;
  std::string labels_url;
  std::string comments_url;
  std::string events_url;
  std::string html_url;
  std::vector<Label> labels;
  std::optional<std::string> body;
  std::optional<SimpleUser> user;
  std::optional<SimpleUser> assignee;
  std::optional<std::vector<SimpleUser>> assignees;
  std::optional<Milestone> milestone;
  std::optional<std::string> active_lock_reason;
  std::optional<PullRequest> pull_request;
  std::optional<DateTime> closed_at;
  std::optional<SimpleUser> closed_by;
  std::optional<std::string> state_reason;
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::optional<std::string> timeline_url;
  // GitHub's repository object as sent, unconverted.
  std::optional<json::Object> repository;
  std::optional<bool> draft;

  static const record::RecordType& record_type();
  // None for null. Throws record::ValidationError naming every field at fault.
  [[nodiscard]] static std::optional<Issue> from_dict(const json::Value& data);
};

}  // namespace vesk::github
